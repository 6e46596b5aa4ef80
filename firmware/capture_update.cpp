// Capture firmware update.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

// These slots do nothing when called and show no message.
void MainWindow::slotBrowseCapPath() {}

void MainWindow::slotCapMcuUpdate() {}

void MainWindow::slotTimeoutExcute() {}

