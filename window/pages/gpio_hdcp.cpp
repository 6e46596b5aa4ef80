// The Debug page: GPIO and the TX HDCP switch.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/debug/debug_operations.h"
#include "core/device/models.h"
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
    const ops::Reading<unsigned char> value = ops::readGpio(gpioGroup(*ui), static_cast<unsigned char>(index));
    if (!value.ok()) {
        showMessage(value.text);
        return;
    }
    // Shown in decimal although a write reads the field as hex: the two agree for 0 to 9 only.
    ui->lineEdit_GPIO_Value->setText(QString::number(value.value));
    showMessage(value.text);
}

void MainWindow::slotGPIO_Write()
{
    const int index = ui->CB_GPIO_INDEX->currentIndex();
    const quint32 typed = device::parseHex(ui->lineEdit_GPIO_Value->text());
    const unsigned char value = static_cast<unsigned char>(typed & 0xFFu);
    showMessage(ops::writeGpio(gpioGroup(*ui), static_cast<unsigned char>(index), value).text);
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
