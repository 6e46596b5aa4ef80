// The device SDK as the program sees it: one C++ interface with one method per
// SDK operation, named as the operation. Slots and workers reach the device
// only through device::sdk().
#pragma once

#include "core/device/sdk_operations.h"

namespace device {

class Sdk {
public:
    virtual ~Sdk() = default;

#define UVCCAP_DECLARE_VIRTUAL(name, params, args) virtual int name params = 0;
    UVCCAP_SDK_OPERATIONS(UVCCAP_DECLARE_VIRTUAL)
#undef UVCCAP_DECLARE_VIRTUAL
};

// The process-wide SDK: the library binding unless setSdk() put another in.
Sdk &sdk();

// Replaces the process-wide SDK (tests, tools); nullptr restores the library
// binding. Call it before any worker thread starts. The caller keeps ownership.
void setSdk(Sdk *replacement);

} // namespace device
