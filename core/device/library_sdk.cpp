#include "core/device/library_sdk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcSdkBinding, "uvccap.sdk", QtWarningMsg)

namespace device {

namespace {
// Why the library at `path` does not load, as the user can act on it. QLibrary
// tries other names after the one given and keeps the last one's error; the
// loader's own reason for the file itself is what tells.
QString loaderReason(const QString &path, const QString &qtReason)
{
    const QFileInfo file(path);
    if (file.isSymLink() && !file.exists())
        return QStringLiteral("it is a link to %1, which does not exist").arg(file.symLinkTarget());
    if (!file.exists())
        return QStringLiteral("there is no such file");
#if defined(Q_OS_UNIX)
    // The load failed already: this only fetches the reason.
    if (void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL)) {
        dlclose(handle);
    } else if (const char *reason = dlerror()) {
        return QString::fromLocal8Bit(reason);
    }
#endif
    return qtReason;
}
} // namespace

struct LibrarySdk::Private {
    QString fileName;
    std::once_flag loaded;
    QLibrary library;
    bool simulated = false;
    QString error; // why the library could not be loaded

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
                error = loaderReason(path(), library.errorString());
                qCInfo(lcSdkBinding).noquote() << "cannot load the SDK library" << path() << ":" << error;
                return;
            }
#define UVCCAP_RESOLVE(name, params, args)                                                         \
    name = reinterpret_cast<fn_##name>(library.resolve(#name));                                    \
    if (!name)                                                                                     \
        qCInfo(lcSdkBinding) << "the SDK library has no operation" << #name;
            UVCCAP_SDK_OPERATIONS(UVCCAP_RESOLVE)
#undef UVCCAP_RESOLVE
            // Not an operation: only a simulated device exports it.
            if (const auto isSimulated =
                    reinterpret_cast<fn_uvccap_simulated_device>(library.resolve("uvccap_simulated_device")))
                simulated = isSimulated() == 1;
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

SdkLibrary LibrarySdk::library()
{
    d->load();
    SdkLibrary named;
    named.path = d->path();
    named.file = QFileInfo(named.path).canonicalFilePath();
    named.loaded = d->library.isLoaded();
    if (!named.loaded)
        named.error = d->error;
    named.simulated = named.loaded && d->simulated;
    return named;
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
