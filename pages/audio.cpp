// The Audio Ctrl page.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

// These slots have empty bodies: they read nothing and send nothing.
void MainWindow::slot_Read_AudioInfo() {}

void MainWindow::slot_setHDMIRX_Gain(int) {}

void MainWindow::slot_setHPOut_Gain(int) {}

void MainWindow::slot_CheckBoxStateChanged(int) {}

