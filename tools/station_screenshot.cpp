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
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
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
                               {"scan", QJsonObject{{"label", QJsonObject{{"en", "Board ID"}, {"zh_CN", "板号"}}},
                                                    {"pattern", "^[A-Z0-9-]{6,20}$"}}},
                               {"checks", QJsonObject{{"rx", QJsonObject{{"h_active", 1920}, {"v_active", 1080}}},
                                                      {"uvc", QJsonObject{{"fps", QJsonArray{59.5, 60.5}}}}}},
                               {"log", "station-record.jsonl"},
                               {"simulated_device", true}};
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
    auto *scanField = view.findChild<QLineEdit *>(QStringLiteral("scanInput"));
    const auto scanAndStart = [&](const QString &label) {
        scanField->setText(label);
        view.startUnit();
    };
    const auto lineEnded = [&] { return waitFor([&] { return !view.lineActive(); }); };
    bool ok = grab(view, name("ready"));
    // A first unit, so that the later pictures show a session's counts and the bar its time left.
    scanAndStart(QStringLiteral("AB-120033"));
    ok = ok && lineEnded();
    sim::presentNewUnit();
    scanAndStart(QStringLiteral("AB-120034"));
    // The picture of a unit in the middle of its steps: the serial number's.
    ok = ok && waitFor([&] { return view.findChild<QLabel *>(QStringLiteral("statusDetail"))->text().contains(QLatin1String(" 5 ")); });
    ok = ok && grab(view, name("running"));
    ok = ok && lineEnded() && grab(view, name("pass"));
    sim::setLatencies(sim::Latencies::zero());
    sim::presentNewUnit();
    // No input on the unit's HDMI port: its measurements fail.
    sim::setSignal(sim::Signal::None);
    scanAndStart(QStringLiteral("AB-120035"));
    ok = ok && lineEnded() && grab(view, name("fail"));
    if (!ok) {
        std::fprintf(stderr, "uvccap-station-screenshot: the view did not reach its states (it shows: %s)\n",
                     qPrintable(view.findChild<QLabel *>(QStringLiteral("statusDetail"))->text()));
        return 1;
    }
    return 0;
}
