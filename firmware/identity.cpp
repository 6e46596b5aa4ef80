// Device identity and maintenance.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::readFirmwareVersion() {}

void MainWindow::readUvcName() {}

void MainWindow::readIManufacturer() {}

void MainWindow::readIProduct() {}

void MainWindow::slotSerialNumRead() {}

void MainWindow::slotSerialNumSet() {}

void MainWindow::slotBrowseKeyPath() {}

void MainWindow::slotReboot() {}

void MainWindow::slotRestore() {}

