// The EDID page: EDID mode and default flash slot.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/edid/edid_operations.h"

#include <QComboBox>
#include <QtDebug>

namespace {
// The current index a box ends with after setCurrentIndex(value): Qt leaves a
// value that names no item with no current item.
int indexAfterSetting(const QComboBox *box, int value)
{
    return value < box->count() ? value : -1;
}
} // namespace

void MainWindow::slot_Read_EDID_Info()
{
    const ops::Reading<unsigned char> modeRead = ops::readEdidMode();
    if (!modeRead.ok()) {
        showMessage(modeRead.text);
        return;
    }
    const unsigned char mode = modeRead.value;
    if (indexAfterSetting(ui->CB_EDID_Mode, mode) != ui->CB_EDID_Mode->currentIndex()) {
        // The box's currentIndexChanged would send the mode just read straight back.
        m_skipEdidModeApply = true;
        ui->CB_EDID_Mode->setCurrentIndex(mode);
    }

    const ops::Reading<unsigned char> slotRead = ops::readDefaultFlashEdid();
    if (!slotRead.ok()) {
        showMessage(slotRead.text);
        return;
    }
    const unsigned char slot = slotRead.value;
    if (indexAfterSetting(ui->CB_Current_FlashEDID_List, slot) != ui->CB_Current_FlashEDID_List->currentIndex()) {
        // The box's currentIndexChanged would send the slot just read straight back.
        m_skipFlashEdidIndexApply = true;
        ui->CB_Current_FlashEDID_List->setCurrentIndex(slot);
    }
}

void MainWindow::slotEDID_Set_ComboBox(int index)
{
    // Filling the boxes while the window is built must reach no device.
    if (!m_uiReady)
        return;

    const QObject *from = sender();
    if (from == ui->CB_EDID_Mode) {
        if (m_skipEdidModeApply) {
            m_skipEdidModeApply = false;
            return;
        }
        showMessage(ops::setEdidMode(index).text);
    } else if (from == ui->CB_Current_FlashEDID_List) {
        qDebug("set flash EDID task");
        if (m_skipFlashEdidIndexApply) {
            qDebug("flash EDID index update");
            m_skipFlashEdidIndexApply = false;
            m_flashEdidIndexShown = index;
            return;
        }
        if (refuseFlashWriteDuringUpdate()) {
            // The box goes back to the slot it named before: nothing was set.
            m_skipFlashEdidIndexApply = true;
            ui->CB_Current_FlashEDID_List->setCurrentIndex(m_flashEdidIndexShown);
            return;
        }
        m_flashEdidIndexShown = index;
        showMessage(ops::setDefaultFlashEdid(static_cast<unsigned char>(index & 0xFF)).text);
    }
}
