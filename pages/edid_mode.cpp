// The EDID page: EDID mode and default flash slot.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::slot_Read_EDID_Info() {}

void MainWindow::slotEDID_Set_ComboBox(int) {}

