// Renders the README's pictures of the window: as it opens, and the RX Info
// page after a read on the simulated device.
//   uvccap-screenshot <window.png> <rx-info.png>
#include "app/mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: uvccap-screenshot <window.png> <rx-info.png>\n");
        return 2;
    }
    // A factory-fresh simulated unit of its own, whatever the user's holds.
    QTemporaryDir state;
    qputenv("UVCCAP_SIM_STATE", state.filePath(QStringLiteral("sim.state")).toLocal8Bit());

    MainWindow window;
    window.show();
    app.processEvents();
    if (!window.grab().save(args[1])) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[1]));
        return 1;
    }
    window.findChild<QAbstractButton *>(QStringLiteral("BN_Connect"))->click();
    window.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(0);
    window.findChild<QAbstractButton *>(QStringLiteral("BN_Info_Read"))->click();
    app.processEvents();
    if (!window.grab().save(args[2])) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
