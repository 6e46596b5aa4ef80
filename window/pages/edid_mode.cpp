// The EDID page: EDID mode and default flash slot.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/sdk.h"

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
    device::Sdk &sdk = device::sdk();

    unsigned char mode = 0;
    if (sdk.AT_EDID_Get_EDID_mode(&mode) != 0) {
        showMessage(QStringLiteral("Read EDID Mode...[fail]"));
        return;
    }
    if (indexAfterSetting(ui->CB_EDID_Mode, mode) != ui->CB_EDID_Mode->currentIndex()) {
        // The box's currentIndexChanged would send the mode just read straight back.
        m_skipEdidModeApply = true;
        ui->CB_EDID_Mode->setCurrentIndex(mode);
    }

    unsigned char slot = 0;
    if (sdk.AT_EDID_Flash_Get_Default_table(&slot) != 0) {
        showMessage(QStringLiteral("Get Default Flash EDID index...[fail]"));
        return;
    }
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
        if (device::sdk().AT_EDID_Set_EDID_mode(index) == 0)
            showMessage(QStringLiteral("Set EDID Mode...[Done]"));
        else
            showMessage(QStringLiteral("Set EDID Mode...[fail]"));
    } else if (from == ui->CB_Current_FlashEDID_List) {
        qDebug("set flash EDID task");
        if (m_skipFlashEdidIndexApply) {
            qDebug("flash EDID index update");
            m_skipFlashEdidIndexApply = false;
            return;
        }
        if (device::sdk().AT_EDID_Flash_Set_Default_table(static_cast<unsigned char>(index & 0xFF)) == 0)
            showMessage(QStringLiteral("Set Flash EDID table...[Done]"));
        else
            showMessage(QStringLiteral("Set Flash EDID table...[fail]"));
    }
}
