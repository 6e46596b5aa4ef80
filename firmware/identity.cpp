// Device identity and maintenance.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include "device/sdk.h"
#include "firmware/channel.h"

#include <QByteArray>
#include <QDebug>
#include <QFileDialog>

#include <algorithm>

namespace {

// Room for the longest version text the SDK writes, zero byte included.
constexpr int kCustomerVersionBufferSize = 256;
constexpr int kStringBufferSize = 100;
// What the USB string reads tell the SDK it may write; the buffer is larger.
constexpr int kUsbStringSize = 64;
constexpr unsigned char kMcuVersionRegister = 0x02;

// The bytes of a caller-owned buffer up to its first zero byte, never past
// `limit` bytes: a text that fills the buffer without a zero byte ends there.
QByteArray textInBuffer(const char *buffer, int limit)
{
    const int bounded = std::max(limit, 0);
    return QByteArray(buffer, int(qstrnlen(buffer, uint(bounded))));
}

} // namespace

void MainWindow::readFirmwareVersion()
{
    device::Sdk &sdk = device::sdk();
    char version[kCustomerVersionBufferSize] = {};
    if (sdk.AT_Get_Customer_Ver(version) != 0)
        ui->lb_FW_VER_KM->setText(QStringLiteral("Get Capture Version [fail]"));
    else
        ui->lb_FW_VER_KM->setText(QString::fromUtf8(textInBuffer(version, kCustomerVersionBufferSize)));

    // A failed read leaves the byte at 0xFF, which shows as v15.15.
    unsigned char mcuVersion = 0xFF;
    firmware::channelReadRegister(firmware::kMcuAppAddress, kMcuVersionRegister, mcuVersion);
    ui->lb_Main_VER_KM->setText(QStringLiteral("v%1.%2").arg(mcuVersion >> 4).arg(mcuVersion & 0x0F));
}

void MainWindow::readUvcName()
{
    char name[kStringBufferSize] = {};
    unsigned int length = 0;
    if (device::sdk().AT_Get_UVC_Name(name, kStringBufferSize, &length) != 0) {
        ui->lb_FW_VER_KM->setText(QStringLiteral("Get UVC name [fail]"));
        return;
    }
    ui->label_UVC_NAME->setText(QString::fromLatin1(textInBuffer(name, kStringBufferSize)));
}

void MainWindow::readIManufacturer()
{
    readUsbString(&device::Sdk::AT_USB_Get_iManufacturer, ui->label_IManufacturer,
                  QStringLiteral("Get iManufacturer [fail]"));
}

void MainWindow::readIProduct()
{
    readUsbString(&device::Sdk::AT_USB_Get_iProduct, ui->label_IProduct, QStringLiteral("Get iProduct [fail]"));
}

void MainWindow::readUsbString(int (device::Sdk::*read)(char *, int), QLabel *label, const QString &failure)
{
    char text[kStringBufferSize] = {};
    const int length = (device::sdk().*read)(text, kUsbStringSize);
    if (length < 0) {
        ui->lb_FW_VER_KM->setText(failure);
        return;
    }
    label->setText(QString::fromLatin1(textInBuffer(text, std::min(length, kStringBufferSize))));
}

void MainWindow::slotSerialNumRead()
{
    if (!m_connected)
        return;
    char serial[kStringBufferSize] = {};
    unsigned int length = 0;
    if (device::sdk().AT_USB_Get_SerialNum(serial, kStringBufferSize, &length) != 0) {
        showMessage(QStringLiteral("Read Serial Number...[fail]"));
        return;
    }
    // The field keeps at most 16 characters and cuts a longer text.
    ui->lineEdit_SN->setText(QString::fromLatin1(textInBuffer(serial, kStringBufferSize)));
}

void MainWindow::slotSerialNumSet()
{
    const QString text = ui->lineEdit_SN->text();
    if (text.trimmed().isEmpty())
        return;
    // Sent as typed: blanks at the ends are part of the serial number.
    const QByteArray bytes = text.toUtf8();
    if (device::sdk().AT_USB_Set_SerialNum(bytes.constData(), bytes.size()) == 0)
        showMessage(QStringLiteral("Set Serial Number...[OK]"));
    else
        showMessage(QStringLiteral("Set Serial Number...[fail]"));
}

void MainWindow::slotBrowseKeyPath()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Load HDCP Key File"), QString(), tr("*.bin"));
    if (path.isEmpty()) {
        qDebug("empty");
        return;
    }
    ui->lineEdit_KeyPath->setText(path);
    // The SDK reads the key file itself.
    const QByteArray utf8Path = path.toUtf8();
    if (device::sdk().burnHDCP(utf8Path.constData()) == 0)
        showMessage(QStringLiteral("Burn HDCP...[OK]"));
    else
        showMessage(QStringLiteral("Burn HDCP...[Fail]"));
}

void MainWindow::slotReboot()
{
    // A reboot or a restore during an update would cut the firmware write short.
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress...[fail]"));
        return;
    }
    device::sdk().AT_Set_System_Reboot();
}

void MainWindow::slotRestore()
{
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress...[fail]"));
        return;
    }
    // Shown before the call and whatever it returns: the result is not read.
    showMessage(QStringLiteral("Restore to default"));
    device::sdk().AT_RestoreToDefault();
}
