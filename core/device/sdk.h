// The device SDK as the program sees it: one C++ interface with one method per
// SDK operation, named as the operation. Slots and workers reach the device
// only through device::sdk().
#pragma once

#include "core/device/sdk_operations.h"

#include <QString>

namespace device {

// The SDK library a process uses, as the front ends name it.
struct SdkLibrary {
    QString path;           // the file the binding opens, beside the program
    QString file;           // what that path is once its links are followed (an alternative's
                            // target); empty when there is nothing there
    bool loaded = false;    // false: no operation can be called
    QString error;          // with !loaded: the loader's reason
    bool simulated = false; // the simulated device, not a real one
};

class Sdk {
public:
    virtual ~Sdk() = default;

#define UVCCAP_DECLARE_VIRTUAL(name, params, args) virtual int name params = 0;
    UVCCAP_SDK_OPERATIONS(UVCCAP_DECLARE_VIRTUAL)
#undef UVCCAP_DECLARE_VIRTUAL

    // The library behind the operations, loaded if it was not yet (no device
    // call is made). An SDK that a test or a tool puts in is its own library:
    // loaded, and a real device unless it says otherwise.
    virtual SdkLibrary library() { return SdkLibrary{QString(), QString(), true, QString(), false}; }
};

// The process-wide SDK: the library binding unless setSdk() put another in.
Sdk &sdk();

// Replaces the process-wide SDK (tests, tools); nullptr restores the library
// binding. Call it before any worker thread starts. The caller keeps ownership.
void setSdk(Sdk *replacement);

} // namespace device
