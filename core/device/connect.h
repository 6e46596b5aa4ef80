// Opening the device: the three lifecycle steps every connect runs, shared by
// the window's Connect and each command of the command-line tool.
#pragma once

#include <QString>

#include <functional>

namespace device {

enum class ConnectOutcome {
    Connected,
    LibraryMissing,   // "initialize SDK ...[fail]": the SDK library could not be loaded (Sdk::library())
    InitializeFailed, // "initialize SDK ...[fail]"
    SetDeviceFailed,  // "set Port...[Fail]"
    OpenPortFailed,   // "Open Port...[Fail]"
};

// initialize, setDevice(0, 0, vid, pid), openPort through device::sdk(),
// showing each step's text through `show`; a failure after initialize
// uninitializes again. Stops at the first failing step.
ConnectOutcome openDevice(quint32 vendorId, quint32 productId, const std::function<void(const QString &)> &show);

// closePort then uninitialize: what a command-line run does when it ends.
void closeDevice();

} // namespace device
