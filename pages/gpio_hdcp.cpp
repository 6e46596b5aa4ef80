// The Debug page: GPIO and the TX HDCP switch.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slotGPIO_Read() {}

void MainWindow::slotGPIO_Write() {}

void MainWindow::slotTx_HDCP_Ctrl() {}

