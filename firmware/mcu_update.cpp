// External MCU firmware update.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slot_Load_ExtMcu_Upgrade_Path() {}

void MainWindow::slotExtMcuUpdate() {}

