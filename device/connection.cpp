// Choosing the device model and connecting to the device.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include "device/models.h"
#include "device/sdk.h"

// Only fills in the two ID fields; slotUSB_Connect reads them back as hex when it connects.
void MainWindow::soltSelectDeviceType(int index)
{
    const device::Model &model = device::modelForIndex(index);
    ui->Edit_VID->setText(device::idText(model.vendorId));
    ui->Edit_PID->setText(device::idText(model.productId));
}

void MainWindow::slotUSB_Connect()
{
    if (ui->Edit_VID->text().trimmed().isEmpty())
        return;
    if (ui->Edit_PID->text().trimmed().isEmpty())
        return;

    const quint32 vendorId = device::parseHex(ui->Edit_VID->text());
    const quint32 productId = device::parseHex(ui->Edit_PID->text());

    // A reference, so the IDs written below are the ones setDevice gets and the next call compares
    // with.
    device::StoredIds &stored = device::storedIds();
    const bool sameIds = vendorId == stored.vendorId && productId == stored.productId;
    // The same IDs go on when the last attempt failed, since m_connected is then still false.
    if (sameIds && m_connected)
        return;
    // Closing or reopening the port under a running update would cut the
    // firmware write short.
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress...[fail]"));
        return;
    }
    if (!sameIds) {
        stored.vendorId = vendorId;
        stored.productId = productId;
        // The old port closes before the new IDs are set, and the flag drops at once so that a
        // failure below leaves the window disconnected.
        if (m_connected) {
            device::sdk().closePort();
            m_connected = false;
        }
    }

    device::Sdk &sdk = device::sdk();
    if (sdk.initialize() != 0) {
        showMessage(QStringLiteral("initialize SDK ...[fail]"));
        return;
    }
    showMessage(QStringLiteral("initialize SDK ...[OK]"));

    // From here on a failure undoes initialize() with uninitialize() before returning, so the next
    // attempt starts from the beginning.
    if (sdk.setDevice(0, 0, stored.vendorId, stored.productId) != 0) {
        sdk.uninitialize();
        showMessage(QStringLiteral("set Port...[Fail]"));
        return;
    }
    showMessage(QStringLiteral("set Port...[OK]"));

    if (sdk.openPort() != 0) {
        sdk.uninitialize();
        showMessage(QStringLiteral("Open Port...[Fail]"));
        return;
    }
    showMessage(QStringLiteral("Device Connected"));

    readFirmwareVersion();
    readUvcName();
    readIManufacturer();
    readIProduct();
    m_connected = true;
}
