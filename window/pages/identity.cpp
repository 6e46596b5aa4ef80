// Device identity and maintenance.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/sdk.h"

#include "core/firmware/identity_reads.h"

#include <QByteArray>
#include <QDebug>
#include <QFileDialog>

void MainWindow::readFirmwareVersion()
{
    const std::optional<QString> version = firmware::readCaptureVersion();
    ui->lb_FW_VER_KM->setText(version ? *version : QStringLiteral("Get Capture Version [fail]"));
    ui->lb_Main_VER_KM->setText(firmware::mcuVersionText(firmware::readMcuVersionByte()));
}

void MainWindow::readUvcName()
{
    const std::optional<QString> name = firmware::readUvcName();
    if (!name) {
        ui->lb_FW_VER_KM->setText(QStringLiteral("Get UVC name [fail]"));
        return;
    }
    ui->label_UVC_NAME->setText(*name);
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
    const std::optional<QString> text = firmware::readUsbString(read);
    if (!text) {
        ui->lb_FW_VER_KM->setText(failure);
        return;
    }
    label->setText(*text);
}

void MainWindow::slotSerialNumRead()
{
    if (!m_connected)
        return;
    const std::optional<QString> serial = firmware::readSerialNumber();
    if (!serial) {
        showMessage(QStringLiteral("Read Serial Number...[fail]"));
        return;
    }
    // The field keeps at most 16 characters and cuts a longer text.
    ui->lineEdit_SN->setText(*serial);
}

void MainWindow::slotSerialNumSet()
{
    const QString text = ui->lineEdit_SN->text();
    if (text.trimmed().isEmpty())
        return;
    // Sent as typed: blanks at the ends are part of the serial number.
    if (firmware::writeSerialNumber(text) == 0)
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
