// The Debug page: I2C register access.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slotI2C_Read() {}

void MainWindow::slotI2C_Write() {}

