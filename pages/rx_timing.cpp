// The RX Info page: the input's raw timing record.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::on_BN_Info_Read_clicked() {}

