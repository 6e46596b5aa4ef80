#include "window/captions.h"
#include "window/mainwindow.h"
#include "window/station/station_view.h"
#include "window/workers/quit_on_signals.h"
#include "core/device/device_lock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

namespace {

const QCommandLineOption &allPagesOption()
{
    static const QCommandLineOption option(QStringLiteral("all-pages"),
                                           QStringLiteral("Show all seven pages in the tab bar (engineering view)."));
    return option;
}

const QCommandLineOption &noLockOption()
{
    static const QCommandLineOption option(
        QStringLiteral("no-lock"), QStringLiteral("Go on without the device lock where none can be made (a read-only "
                                                  "system); a device another process holds is still refused."));
    return option;
}

const QCommandLineOption &stationOption()
{
    static const QCommandLineOption option(QStringLiteral("station"),
                                           QStringLiteral("Open the operator's station view for the plan PLAN."),
                                           QStringLiteral("PLAN"));
    return option;
}

const QCommandLineOption &langOption()
{
    static const QCommandLineOption option(QStringLiteral("lang"),
                                           QStringLiteral("The station view's language (zh_CN); default: the system's."),
                                           QStringLiteral("LANGUAGE"));
    return option;
}

const QCommandLineOption &kioskOption()
{
    static const QCommandLineOption option(
        QStringLiteral("kiosk"), QStringLiteral("With --station: full screen without a close button; leaving it is the "
                                                "view's \"Leave full screen\" (the supervisor's, with a PIN in the plan)."));
    return option;
}

// A usage error, said before any display is needed.
[[noreturn]] void kioskWithoutStation()
{
    std::fprintf(stderr, "uvc-capture: --kiosk is the station view's: it needs --station PLAN\n");
    std::fflush(stderr);
    std::exit(2);
}

// The window's command line, for both readings of it below.
void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("UVC Capture: service and production tool for USB capture devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(allPagesOption());
    parser.addOption(noLockOption());
    parser.addOption(stationOption());
    parser.addOption(langOption());
    parser.addOption(kioskOption());
}

// --help and --version need neither a display nor a platform plugin, which
// QApplication cannot start without: a core application reads the line
// first and answers them (the parser ends the process). A line it cannot
// read (it may hold Qt's own GUI options, -platform and the like) is left to
// the window's reading, as is any line that asks for neither.
void answerHelpAndVersion(int argc, char **argv)
{
    if (argc < 2)
        return;
    // A copy of the line: the core application may take options out of it,
    // which the window's reading must still see.
    std::vector<char *> line(argv, argv + argc + 1);
    int count = argc;
    QCoreApplication core(count, line.data());
    QCoreApplication::setApplicationVersion(QStringLiteral(UVCCAP_VERSION));
    QCommandLineParser parser;
    describeCommandLine(parser);
    if (!parser.parse(QCoreApplication::arguments()))
        return;
    if (parser.isSet(kioskOption()) && !parser.isSet(stationOption()))
        kioskWithoutStation();
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp();
}

// Qt's platform start-up asks for the runtime folder and warns when a
// session has none (a service, su, a CI job). The window keeps nothing there
// (the device lock lives in the system's lock folder), so nothing is wrong and
// that one warning is dropped; every other message goes on as before.
QtMessageHandler g_previousHandler = nullptr;

// While QApplication starts its platform, a fatal message means there is no
// display to show the window on: Qt would abort (a core dump) after its own
// lines. The run ends instead with one line saying so and exit 2; what Qt
// said before it goes to the log category uvccap.display, off by default.
bool g_startingPlatform = false;
Q_LOGGING_CATEGORY(lcDisplay, "uvccap.display", QtCriticalMsg)

struct HeldMessage {
    QtMsgType type;
    QString text;
};
std::vector<HeldMessage> &heldMessages()
{
    static std::vector<HeldMessage> held;
    return held;
}

void noDisplay(const char *why)
{
    std::fprintf(stderr, "uvc-capture: no display to open the window on (%s); QT_QPA_PLATFORM=offscreen runs it "
                         "without one\n", why);
    std::fflush(stderr);
    std::_Exit(2);
}

void dropRuntimeFolderWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (g_startingPlatform) {
        if (type == QtFatalMsg) {
            g_startingPlatform = false;
            for (const HeldMessage &held : heldMessages())
                qCInfo(lcDisplay).noquote() << held.text;
            qCInfo(lcDisplay).noquote() << message;
            noDisplay(qEnvironmentVariableIsEmpty("DISPLAY") ? "DISPLAY is not set" : "the display cannot be opened");
        }
        heldMessages().push_back({type, message});
        return;
    }
    g_previousHandler(type, context, message);
}

// Qt's platform is chosen by QT_QPA_PLATFORM or -platform; without either
// the window needs a display of the session's.
bool platformChosen(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    g_previousHandler = qInstallMessageHandler(dropRuntimeFolderWarning);
    answerHelpAndVersion(argc, argv);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!platformChosen(argc, argv) && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        noDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
#endif
    g_startingPlatform = true;
    QApplication app(argc, argv);
    g_startingPlatform = false;
    // What the platform said on a start that went well is said as before.
    for (const HeldMessage &held : heldMessages())
        g_previousHandler(held.type, QMessageLogContext(), held.text);
    heldMessages().clear();
    QApplication::setApplicationVersion(QStringLiteral(UVCCAP_VERSION));

    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(app);
    if (parser.isSet(kioskOption()) && !parser.isSet(stationOption()))
        kioskWithoutStation();
    device::allowRunningWithoutLock(parser.isSet(noLockOption()));
#if !defined(Q_OS_WIN)
    // Application-wide before the first widget exists, so no other font is
    // ever loaded at start-up (the window sets the same one on itself).
    QApplication::setFont(captions::layoutFont());
#endif

    if (parser.isSet(stationOption())) {
        stationview::loadTranslation(parser.value(langOption()));
        stationview::StationView view(parser.value(stationOption()));
        if (parser.isSet(kioskOption()))
            view.setKiosk(true);
        else
            view.show();
        return app.exec();
    }
    // Never deleted: the end of the process takes its 180-odd widgets back at
    // once, where their destructors would take a good part of the time of the
    // window's exit. Nothing of the window has to run then: the port stays
    // open until the process ends, and the device lock is let go by the lock
    // registry's own destructor, which still runs. Held from a static so that
    // leak checkers see it as reachable.
    static MainWindow *window = nullptr;
    window = new MainWindow;
    if (parser.isSet(allPagesOption()))
        window->showAllPages();
    const QuitOnSignals quit([] { return window->flashWriteRunning(); },
                             [](int exitCode) { QCoreApplication::exit(exitCode); });
    window->show();
    return app.exec();
}
