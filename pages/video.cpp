// The Video Ctrl page.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slot_switchInputSrc() {}

void MainWindow::slot_Read_VideoInfo() {}

void MainWindow::slot_Set_RxHPD() {}

