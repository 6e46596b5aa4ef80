// Device identity and maintenance.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/firmware/identity_operations.h"
#include "core/firmware/identity_reads.h"

#include <QDebug>
#include <QFileDialog>

void MainWindow::readFirmwareVersion()
{
    const ops::Reading<QString> version = ops::readCaptureVersion();
    ui->lb_FW_VER_KM->setText(version.ok() ? version.value : version.text);
    // An MCU left in its boot loader answers only there: its version
    // register is not read, and 0xFF decoded would be a version it does not run.
    const std::optional<unsigned char> mcuVersion = firmware::tryReadMcuVersionByte();
    if (!mcuVersion && firmware::mcuAnswersAsBootLoader())
        ui->lb_Main_VER_KM->setText(QStringLiteral("boot loader"));
    else
        ui->lb_Main_VER_KM->setText(firmware::mcuVersionText(mcuVersion.value_or(0xFF)));
}

void MainWindow::readUvcName()
{
    const ops::Reading<QString> name = ops::readUvcName();
    if (!name.ok()) {
        ui->lb_FW_VER_KM->setText(name.text);
        return;
    }
    ui->label_UVC_NAME->setText(name.value);
}

void MainWindow::readIManufacturer()
{
    readUsbString(ops::UsbString::Manufacturer, ui->label_IManufacturer);
}

void MainWindow::readIProduct()
{
    readUsbString(ops::UsbString::Product, ui->label_IProduct);
}

void MainWindow::readUsbString(ops::UsbString which, QLabel *label)
{
    const ops::Reading<QString> text = ops::readUsbString(which);
    if (!text.ok()) {
        ui->lb_FW_VER_KM->setText(text.text);
        return;
    }
    label->setText(text.value);
}

void MainWindow::slotSerialNumRead()
{
    if (!m_connected)
        return;
    const ops::Reading<QString> serial = ops::readSerialNumber();
    if (!serial.ok()) {
        showMessage(serial.text);
        return;
    }
    // The field keeps at most 16 characters and cuts a longer text.
    ui->lineEdit_SN->setText(serial.value);
}

void MainWindow::slotSerialNumSet()
{
    const QString text = ui->lineEdit_SN->text();
    if (text.trimmed().isEmpty())
        return;
    if (refuseFlashWriteDuringUpdate())
        return;
    // Sent as typed: blanks at the ends are part of the serial number.
    showMessage(ops::setSerialNumber(text).text);
}

void MainWindow::slotBrowseKeyPath()
{
    // Refused before the dialog: the burn would start the moment a file is chosen.
    if (refuseFlashWriteDuringUpdate())
        return;
    const QString path = QFileDialog::getOpenFileName(this, tr("Load HDCP Key File"), QString(), tr("*.bin"));
    if (path.isEmpty()) {
        qDebug("empty");
        return;
    }
    ui->lineEdit_KeyPath->setText(path);
    // The SDK reads the key file itself.
    showMessage(ops::burnHdcpKey(path).text);
}

void MainWindow::slotReboot()
{
    // A reboot or a restore during an update would cut the firmware write short.
    if (refuseFlashWriteDuringUpdate())
        return;
    ops::reboot(); // the page reports nothing for a restart
}

void MainWindow::slotRestore()
{
    if (refuseFlashWriteDuringUpdate())
        return;
    // Shown before the call and whatever it returns: the result is not read.
    showMessage(ops::restoreAnnouncement());
    ops::restoreToDefault();
}
