#include "window/captions.h"
#include "window/mainwindow.h"
#include "window/station/station_view.h"
#include "window/workers/quit_on_signals.h"
#include "core/device/device_lock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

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

void dropRuntimeFolderWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    g_previousHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    g_previousHandler = qInstallMessageHandler(dropRuntimeFolderWarning);
    answerHelpAndVersion(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(UVCCAP_VERSION));

    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(app);
    device::allowRunningWithoutLock(parser.isSet(noLockOption()));
#if !defined(Q_OS_WIN)
    // Application-wide before the first widget exists, so no other font is
    // ever loaded at start-up (the window sets the same one on itself).
    QApplication::setFont(captions::layoutFont());
#endif

    if (parser.isSet(stationOption())) {
        stationview::loadTranslation(parser.value(langOption()));
        stationview::StationView view(parser.value(stationOption()));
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
