// The README's pictures of the station view: READY, RUNNING, PASS and FAIL on
// the simulated device, in one language (written as station-<state>-<lang>.png).
//   uvccap-station-screenshot OUTPUT-DIR [zh_CN]
#include "simulator/sim_control.h"
#include "window/station/station_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool grab(stationview::StationView &view, const QString &path)
{
    QApplication::processEvents();
    return view.grab().save(path);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: uvccap-station-screenshot OUTPUT-DIR [LANGUAGE]\n");
        return 2;
    }
    const QString out = args[1];
    const QString language = args.size() > 2 ? args[2] : QStringLiteral("en");
    if (language != QLatin1String("en") && !stationview::loadTranslation(language)) {
        std::fprintf(stderr, "uvccap-station-screenshot: no catalogue for %s\n", qPrintable(language));
        return 1;
    }
    QDir().mkpath(out);
    QTemporaryDir dir;
    QFile counter(dir.filePath(QStringLiteral("serial-counter.txt")));
    QFile plan(dir.filePath(QStringLiteral("plan.json")));
    const QJsonObject planJson{{"model", "LX-40"},
                               {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                               {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
                               {"log", "station-record.jsonl"}};
    if (!counter.open(QIODevice::WriteOnly) || counter.write("41\n") != 3 || !plan.open(QIODevice::WriteOnly) ||
        plan.write(QJsonDocument(planJson).toJson()) <= 0) {
        std::fprintf(stderr, "uvccap-station-screenshot: cannot write the plan in %s\n", qPrintable(dir.path()));
        return 1;
    }
    counter.close();
    plan.close();

    sim::reset();
    sim::Latencies slow = sim::Latencies::zero();
    slow.sdkCall = std::chrono::milliseconds(40);
    sim::setLatencies(slow);
    stationview::StationView view(plan.fileName());
    view.resize(1024, 768);
    view.show();
    const auto name = [&](const char *state) { return QStringLiteral("%1/station-%2-%3.png").arg(out, QLatin1String(state), language); };
    bool ok = grab(view, name("ready"));
    view.startUnit();
    // The picture of a unit in the middle of its steps: the serial number's.
    ok = ok && waitFor([&] { return view.findChild<QLabel *>(QStringLiteral("statusDetail"))->text().contains(QLatin1String(" 5 ")); });
    ok = ok && grab(view, name("running"));
    ok = ok && waitFor([&] { return !view.unitRunning(); }) && grab(view, name("pass"));
    sim::setLatencies(sim::Latencies::zero());
    sim::presentNewUnit();
    sim::failCall("AT_USB_Set_SerialNum");
    view.startUnit();
    ok = ok && waitFor([&] { return !view.unitRunning(); }) && grab(view, name("fail"));
    if (!ok) {
        std::fprintf(stderr, "uvccap-station-screenshot: the view did not reach its states (it shows: %s)\n",
                     qPrintable(view.findChild<QLabel *>(QStringLiteral("statusDetail"))->text()));
        return 1;
    }
    return 0;
}
