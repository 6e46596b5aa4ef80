/*
 * Starts the program: it reads the command line, passes on the lock option, then builds the main
 * window and runs the event loop. Parsing comes before the window because help, version and an
 * unknown option end the process inside `process`. The lock option reaches the device code before
 * the window exists, and the loop's result becomes the exit status.
 */
#include "app/captions.h"
#include "app/mainwindow.h"
#include "device/device_lock.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(UVCCAP_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("UVC Capture: service and production tool for USB capture devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption allPages(QStringLiteral("all-pages"),
                                      QStringLiteral("Show all seven pages in the tab bar (engineering view)."));
    parser.addOption(allPages);
    const QCommandLineOption noLock(QStringLiteral("no-lock"),
                                    QStringLiteral("Go on without the device lock where none can be made (a read-only "
                                                   "system); a device another process holds is still refused."));
    parser.addOption(noLock);
    parser.process(app);
    device::allowRunningWithoutLock(parser.isSet(noLock));
#if !defined(Q_OS_WIN)
    // Application-wide before the first widget exists, so no other font is
    // ever loaded at start-up (the window sets the same one on itself).
    QApplication::setFont(captions::layoutFont());
#endif

    int exitCode = 0;
    {
        // The inner scope destroys the window while `app` still exists, since widgets must not
        // outlive their QApplication.
        MainWindow window;
        if (parser.isSet(allPages))
            window.showAllPages();
        window.show();
        exitCode = app.exec();
    }
    return exitCode;
}
