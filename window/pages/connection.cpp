// Choosing the device model and connecting to the device.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/connect.h"
#include "core/device/device_lock.h"
#include "core/device/library_sdk.h"
#include "core/device/models.h"
#include "core/device/sdk.h"

void MainWindow::soltSelectDeviceType(int index)
{
    const device::Model &model = device::modelForIndex(index);
    ui->Edit_VID->setText(device::idText(model.vendorId));
    ui->Edit_PID->setText(device::idText(model.productId));
}

// Once the SDK library is loaded the window says in its title when it is
// the simulated device, whose values look like a real unit's; and the log
// says why a library could not be loaded, which the form's text does not.
void MainWindow::showSdkLibrary(device::ConnectOutcome outcome)
{
    const device::SdkLibrary library = device::sdk().library();
    if (outcome == device::ConnectOutcome::LibraryMissing) {
        qCWarning(lcSdkBinding).noquote() << QStringLiteral("cannot load the SDK library %1: %2").arg(library.path, library.error);
        return;
    }
    static const QString formTitle = windowTitle();
    setWindowTitle(library.simulated ? formTitle + QStringLiteral(" (simulated device)") : formTitle);
}

void MainWindow::slotUSB_Connect()
{
    if (ui->Edit_VID->text().trimmed().isEmpty())
        return;
    if (ui->Edit_PID->text().trimmed().isEmpty())
        return;

    const quint32 vendorId = device::parseHex(ui->Edit_VID->text());
    const quint32 productId = device::parseHex(ui->Edit_PID->text());

    device::StoredIds &stored = device::storedIds();
    const bool sameIds = vendorId == stored.vendorId && productId == stored.productId;
    if (sameIds && m_connected)
        return;
    // Closing or reopening the port under a running update would cut the
    // firmware write short.
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress...[fail]"));
        return;
    }
    // Another process using this device would interleave its calls with ours.
    const device::DeviceLockResult lock = device::acquireDeviceLock(vendorId, productId);
    if (!lock.acquired) {
        // No lock at all refuses as a busy device does; the log says why.
        if (!lock.problem.isEmpty())
            qCWarning(lcDeviceLock).noquote() << device::deviceLockRefusal(vendorId, productId, lock);
        showMessage(QStringLiteral("Device busy...[fail]"));
        return;
    }
    if (!sameIds) {
        stored.vendorId = vendorId;
        stored.productId = productId;
        if (m_connected) {
            device::sdk().closePort();
            m_connected = false;
        }
    }

    const auto show = [this](const QString &text) { showMessage(text); };
    const device::ConnectOutcome outcome = device::openDevice(stored.vendorId, stored.productId, show);
    showSdkLibrary(outcome);
    if (outcome != device::ConnectOutcome::Connected) {
        // Held from the first successful connect on, not for a failed attempt.
        if (lock.newlyTaken)
            device::releaseDeviceLock(vendorId, productId);
        return;
    }

    readFirmwareVersion();
    readUvcName();
    readIManufacturer();
    readIProduct();
    m_connected = true;
}
