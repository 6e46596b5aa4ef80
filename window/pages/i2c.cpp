// The Debug page: I2C register access over the external MCU command channel,
// so a transfer never interleaves with a packet of a running MCU update.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/models.h"
#include "core/debug/debug_operations.h"
#include "core/debug/i2c_bytes.h"

#include <QDebug>

std::optional<unsigned char> MainWindow::i2cTransferAddress()
{
    const std::optional<unsigned char> address = i2c::channelAddress(device::parseHex(ui->lineEdit_I2C_Addr->text()));
    if (!address) {
        showMessage(ops::i2cAddressRefused().text);
        return std::nullopt;
    }
    // The channel lock covers one transaction, not a whole update: a transfer
    // between an update packet and its checksum read would break the update.
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress...[fail]"));
        return std::nullopt;
    }
    return address;
}

void MainWindow::slotI2C_Read()
{
    const QByteArray registerBytes = i2c::fieldBytes(ui->lineEdit_I2C_Reg->text());

    const std::optional<unsigned char> address = i2cTransferAddress();
    if (!address)
        return;
    qDebug().noquote() << i2c::byteTrace(QStringLiteral("Reg:"), registerBytes);

    const int length = i2c::readLength(ui->RB_I2C_Read_2B->isChecked(), ui->RB_I2C_Read_3B->isChecked(),
                                       ui->RB_I2C_Read_4B->isChecked());
    const ops::Reading<QByteArray> value = ops::readI2c(*address, registerBytes, length);
    if (!value.ok()) {
        showMessage(value.text);
        return;
    }
    ui->lineEdit_I2C_Value->setText(
        i2c::readResultText(reinterpret_cast<const unsigned char *>(value.value.constData()), length));
}

void MainWindow::slotI2C_Write()
{
    const QByteArray registerBytes = i2c::fieldBytes(ui->lineEdit_I2C_Reg->text());
    const QByteArray valueBytes = i2c::fieldBytes(ui->lineEdit_I2C_Value->text());

    const std::optional<unsigned char> address = i2cTransferAddress();
    if (!address)
        return;
    qDebug().noquote() << i2c::byteTrace(QStringLiteral("Reg:"), registerBytes);
    qDebug().noquote() << i2c::byteTrace(QStringLiteral("Val:"), valueBytes);

    const QByteArray transfer = i2c::writeTransfer(registerBytes, valueBytes);
    showMessage(ops::writeI2c(*address, transfer).text);
}
