// The EDID page: export and flash write of EDID tables.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slot_Get_EDID() {}

void MainWindow::slot_WriteFlashEDOD() {}

