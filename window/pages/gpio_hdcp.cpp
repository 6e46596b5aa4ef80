// The Debug page: GPIO and the TX HDCP switch.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/models.h"
#include "core/device/sdk.h"
#include "core/signal/signal_operations.h"

namespace {
// The pin group the device knows: 0 for ISO, 1 for MISC.
unsigned char gpioGroup(const Ui_MainWindow &ui)
{
    return ui.RB_GPIO_ISO->isChecked() ? 0 : 1;
}
} // namespace

void MainWindow::slotGPIO_Read()
{
    const int index = ui->CB_GPIO_INDEX->currentIndex();
    unsigned char value = 0;
    if (device::sdk().AT_GPIO_Get_Param(gpioGroup(*ui), static_cast<unsigned char>(index), &value) != 0) {
        showMessage(QStringLiteral("Read GPIO Error"));
        return;
    }
    // Shown in decimal although a write reads the field as hex: the two agree for 0 to 9 only.
    ui->lineEdit_GPIO_Value->setText(QString::number(value));
    showMessage(QStringLiteral("Read GPIO%1 [done]").arg(index));
}

void MainWindow::slotGPIO_Write()
{
    const int index = ui->CB_GPIO_INDEX->currentIndex();
    const quint32 typed = device::parseHex(ui->lineEdit_GPIO_Value->text());
    const unsigned char value = static_cast<unsigned char>(typed & 0xFFu);
    if (device::sdk().AT_GPIO_Set_Param(gpioGroup(*ui), static_cast<unsigned char>(index), value) != 0) {
        showMessage(QStringLiteral("Write GPIO Error"));
        return;
    }
    showMessage(QStringLiteral("Write GPIO%1 [done]").arg(index));
}

void MainWindow::slotTx_HDCP_Ctrl()
{
    // The buttons show the last choice, not the device's state, and the result is not read.
    const QObject *from = sender();
    if (from == ui->RB_TX_HDCP_ON)
        ops::setTxHdcp(true);
    else if (from == ui->RB_TX_HDCP_OFF)
        ops::setTxHdcp(false);
}
