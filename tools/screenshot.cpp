// Renders the README's pictures of the window: as it opens, and the RX Info
// page after a read on the simulated device.
//   uvccap-screenshot <window.png> <rx-info.png>
#include "window/mainwindow.h"
#include "tools/program_line.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

namespace {
const char *const kUsage =
    "usage: uvccap-screenshot WINDOW.png RX-INFO.png\n"
    "Renders the window as it opens and the RX Info page after a read on a\n"
    "factory-fresh simulated unit (scripts/screenshot runs it offscreen). Qt's own\n"
    "options are not read: the platform comes from QT_QPA_PLATFORM.\n";
} // namespace

int main(int argc, char **argv)
{
    // Before QApplication, which needs a display or a platform plugin.
    const program_line::Line line = program_line::read(argc, argv, "uvccap-screenshot", kUsage, {}, 2, 2);
    if (line.done())
        return line.exitCode;
    QApplication app(argc, argv);
    const QString windowPicture = QString::fromLocal8Bit(line.words[0].c_str());
    const QString rxInfoPicture = QString::fromLocal8Bit(line.words[1].c_str());
    // A factory-fresh simulated unit of its own, whatever the user's holds.
    QTemporaryDir state;
    qputenv("UVCCAP_SIM_STATE", state.filePath(QStringLiteral("sim.state")).toLocal8Bit());

    MainWindow window;
    window.show();
    app.processEvents();
    if (!window.grab().save(windowPicture)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(windowPicture));
        return 1;
    }
    window.findChild<QAbstractButton *>(QStringLiteral("BN_Connect"))->click();
    window.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(0);
    window.findChild<QAbstractButton *>(QStringLiteral("BN_Info_Read"))->click();
    app.processEvents();
    if (!window.grab().save(rxInfoPicture)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(rxInfoPicture));
        return 1;
    }
    return 0;
}
