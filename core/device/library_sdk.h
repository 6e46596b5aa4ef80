// The binding to the SDK library: opened at the first call, by absolute path
// (<executable's directory>/<file name>), each operation resolved by its
// exported name. A library or a name that cannot be had makes that call fail
// with -1, so the caller shows its own failure text.
#pragma once

#include "core/device/sdk.h"

#include "deployment.h"

#include <QLoggingCategory>
#include <QString>

#include <memory>

// Why the SDK library could not be loaded, and the operations it lacks.
Q_DECLARE_LOGGING_CATEGORY(lcSdkBinding)

namespace device {

class LibrarySdk final : public Sdk {
public:
    explicit LibrarySdk(const QString &fileName = QStringLiteral(UVCCAP_SDK_LIBRARY_NAME));
    ~LibrarySdk() override;

    LibrarySdk(const LibrarySdk &) = delete;
    LibrarySdk &operator=(const LibrarySdk &) = delete;

    // Absolute path that is (or will be) opened.
    QString libraryPath() const;

    SdkLibrary library() override;

#define UVCCAP_DECLARE_OVERRIDE(name, params, args) int name params override;
    UVCCAP_SDK_OPERATIONS(UVCCAP_DECLARE_OVERRIDE)
#undef UVCCAP_DECLARE_OVERRIDE

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace device
