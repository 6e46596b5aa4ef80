#include "core/device/connect.h"

#include "core/device/sdk.h"

namespace device {

ConnectOutcome openDevice(quint32 vendorId, quint32 productId, const std::function<void(const QString &)> &show)
{
    Sdk &sdk = device::sdk();
    // Without its library no operation can be called: the window shows the
    // text of the first one, a script learns why from library().
    if (!sdk.library().loaded) {
        show(QStringLiteral("initialize SDK ...[fail]"));
        return ConnectOutcome::LibraryMissing;
    }
    if (sdk.initialize() != 0) {
        show(QStringLiteral("initialize SDK ...[fail]"));
        return ConnectOutcome::InitializeFailed;
    }
    show(QStringLiteral("initialize SDK ...[OK]"));

    if (sdk.setDevice(0, 0, vendorId, productId) != 0) {
        sdk.uninitialize();
        show(QStringLiteral("set Port...[Fail]"));
        return ConnectOutcome::SetDeviceFailed;
    }
    show(QStringLiteral("set Port...[OK]"));

    if (sdk.openPort() != 0) {
        sdk.uninitialize();
        show(QStringLiteral("Open Port...[Fail]"));
        return ConnectOutcome::OpenPortFailed;
    }
    show(QStringLiteral("Device Connected"));
    return ConnectOutcome::Connected;
}

void closeDevice()
{
    Sdk &sdk = device::sdk();
    // The result is not looked at, so uninitialize follows even when closing fails.
    sdk.closePort();
    sdk.uninitialize();
}

} // namespace device
