#include "core/device/library_sdk.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcSdkBinding, "uvccap.sdk", QtWarningMsg)

namespace device {

struct LibrarySdk::Private {
    QString fileName;
    std::once_flag loaded;
    QLibrary library;

#define UVCCAP_POINTER(name, params, args) fn_##name name = nullptr;
    UVCCAP_SDK_OPERATIONS(UVCCAP_POINTER)
#undef UVCCAP_POINTER

    QString path() const
    {
        // Never a search path and never the current directory: a library
        // dropped there must not be picked up.
        return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(fileName);
    }

    void load()
    {
        std::call_once(loaded, [this] {
            library.setFileName(path());
            if (!library.load()) {
                qCInfo(lcSdkBinding) << "cannot load the SDK library" << library.fileName() << ":"
                                     << library.errorString();
                return;
            }
#define UVCCAP_RESOLVE(name, params, args)                                                         \
    name = reinterpret_cast<fn_##name>(library.resolve(#name));                                    \
    if (!name)                                                                                     \
        qCInfo(lcSdkBinding) << "the SDK library has no operation" << #name;
            UVCCAP_SDK_OPERATIONS(UVCCAP_RESOLVE)
#undef UVCCAP_RESOLVE
        });
    }
};

LibrarySdk::LibrarySdk(const QString &fileName) : d(new Private)
{
    d->fileName = fileName;
}

// The library stays loaded until the process ends: a worker may still be in
// one of its calls while the binding goes away.
LibrarySdk::~LibrarySdk() = default;

QString LibrarySdk::libraryPath() const
{
    return d->path();
}

// Every call passes through here: load on first use, then forward, or fail
// the one call whose operation the library does not have.
#define UVCCAP_FORWARD(name, params, args)                                                         \
    int LibrarySdk::name params                                                                    \
    {                                                                                              \
        d->load();                                                                                 \
        if (!d->name)                                                                              \
            return -1;                                                                             \
        return d->name args;                                                                       \
    }
UVCCAP_SDK_OPERATIONS(UVCCAP_FORWARD)
#undef UVCCAP_FORWARD

namespace {
std::atomic<Sdk *> g_replacement{nullptr};
} // namespace

Sdk &sdk()
{
    if (Sdk *replacement = g_replacement.load())
        return *replacement;
    static LibrarySdk binding;
    return binding;
}

void setSdk(Sdk *replacement)
{
    g_replacement.store(replacement);
}

} // namespace device
