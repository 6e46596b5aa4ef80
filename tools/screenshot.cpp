// Renders the README's pictures of the window: as it opens, the RX Info page
// after a read on the simulated device, and (given a third name) the
// engineering view's Video Ctrl page after its Read.
//   uvccap-screenshot <window.png> <rx-info.png> [<all-pages-video.png>]
#include "window/mainwindow.h"
#include "tools/program_line.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

namespace {
const char *const kUsage =
    "usage: uvccap-screenshot WINDOW.png RX-INFO.png [ALL-PAGES-VIDEO.png]\n"
    "Renders the window as it opens and the RX Info page after a read on a\n"
    "factory-fresh simulated unit (scripts/screenshot runs it offscreen), and the\n"
    "Video Ctrl page of --all-pages after its Read. Qt's own options are not read:\n"
    "the platform comes from QT_QPA_PLATFORM.\n";
} // namespace

int main(int argc, char **argv)
{
    // Before QApplication, which needs a display or a platform plugin.
    const program_line::Line line = program_line::read(argc, argv, "uvccap-screenshot", kUsage, {}, 2, 3);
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
    if (line.words.size() < 3)
        return 0;

    const QString videoPicture = QString::fromLocal8Bit(line.words[2].c_str());
    MainWindow engineering;
    engineering.showAllPages();
    engineering.show();
    app.processEvents();
    engineering.findChild<QAbstractButton *>(QStringLiteral("BN_Connect"))->click();
    auto *tabs = engineering.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    tabs->setCurrentWidget(engineering.findChild<QWidget *>(QStringLiteral("VideoTab")));
    app.processEvents();
    // The way an operator reaches it: a click where the button shows.
    if (auto *read = engineering.findChild<QAbstractButton *>(QStringLiteral("BN_Video_Read"));
        !read->visibleRegion().isEmpty())
        read->click();
    app.processEvents();
    if (!engineering.grab().save(videoPicture)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(videoPicture));
        return 1;
    }
    return 0;
}
