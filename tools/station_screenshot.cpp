// The README's pictures of the station view on the simulated device, in one
// language, at the sizes of the screens lines have (1024 x 600 and
// 1920 x 1080): NOT READY (a plan that cannot start), READY, RUNNING, PASS,
// FAIL, STOPPED, a banner (a passed unit asked for again) and the
// supervisor's PIN panel after a wrong PIN. Written as
// station-<state>-<language>-<width>x<height>.png.
//   uvccap-station-screenshot OUTPUT-DIR [LANGUAGE]
#include "core/station/supervisor.h"
#include "simulator/sim_control.h"
#include "window/station/station_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Polls `done` on the GUI thread while keeping the event loop running. A condition that already
// holds returns true without handling any event; one that still fails after 30 seconds gives
// false.
bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        // The view's own events are handled here while waiting. The call returns early once
        // nothing is pending, so the short sleep after it keeps the loop from spinning.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString statusDetail(stationview::StationView &view)
{
    return view.findChild<QLabel *>(QStringLiteral("statusDetail"))->text();
}

class Pictures {
public:
    Pictures(const QString &out, const QString &language, const QSize &size)
        : m_out(out), m_language(language), m_size(size)
    {
    }

    bool grab(stationview::StationView &view, const char *state)
    {
        QApplication::processEvents();
        QApplication::processEvents();
        const QString path = QStringLiteral("%1/station-%2-%3-%4x%5.png")
                                 .arg(m_out, QLatin1String(state), m_language)
                                 .arg(m_size.width())
                                 .arg(m_size.height());
        if (!view.grab().save(path)) {
            std::fprintf(stderr, "uvccap-station-screenshot: cannot write %s\n", qPrintable(path));
            return false;
        }
        return true;
    }

    // A view on `plan` at the pictures' size.
    std::unique_ptr<stationview::StationView> open(const QString &plan)
    {
        auto view = std::make_unique<stationview::StationView>(plan);
        view->resize(m_size);
        view->show();
        QApplication::processEvents();
        return view;
    }

private:
    QString m_out;
    QString m_language;
    QSize m_size;
};

bool fail(stationview::StationView &view, const char *what)
{
    std::fprintf(stderr, "uvccap-station-screenshot: the view did not reach %s (it shows: %s)\n", what,
                 qPrintable(statusDetail(view)));
    return false;
}

// Every state at one size.
bool picturesAt(const QTemporaryDir &dir, Pictures &pictures)
{
    const QString plan = dir.filePath(QStringLiteral("plan.json"));
    sim::reset();
    if (!writeFile(dir.filePath(QStringLiteral("serial-counter.txt")), "41\n"))
        return false;

    // A plan that cannot start: an unknown model.
    {
        auto view = pictures.open(dir.filePath(QStringLiteral("plan-bad.json")));
        if (!pictures.grab(*view, "notready"))
            return false;
    }

    sim::Latencies slow = sim::Latencies::zero();
    slow.sdkCall = std::chrono::milliseconds(40);
    sim::setLatencies(slow);
    auto view = pictures.open(plan);
    auto *scanField = view->findChild<QLineEdit *>(QStringLiteral("scanInput"));
    const auto scanAndStart = [&](const QString &label) {
        scanField->setText(label);
        view->startUnit();
    };
    const auto lineEnded = [&] { return waitFor([&] { return !view->lineActive(); }); };
    if (!pictures.grab(*view, "ready"))
        return false;
    // A first unit, so that the later pictures show a session's counts and the bar its time left.
    scanAndStart(QStringLiteral("AB-120033"));
    if (!lineEnded())
        return fail(*view, "the first unit's end");
    sim::presentNewUnit();
    scanAndStart(QStringLiteral("AB-120034"));
    // The picture of a unit in the middle of its steps: the serial number's.
    if (!waitFor([&] { return statusDetail(*view).contains(QLatin1String(" 5 ")); }))
        return fail(*view, "RUNNING");
    if (!pictures.grab(*view, "running"))
        return false;
    if (!lineEnded() || !pictures.grab(*view, "pass"))
        return fail(*view, "PASS");
    // The passed unit's own board scanned again: a banner, and Test again.
    scanAndStart(QStringLiteral("AB-120034"));
    if (!pictures.grab(*view, "banner"))
        return false;
    // Test again asks for the supervisor's PIN: one wrong PIN given.
    view->testAgain();
    auto *pin = view->findChild<QLineEdit *>(QStringLiteral("pinInput"));
    pin->setText(QStringLiteral("1111"));
    QMetaObject::invokeMethod(view.get(), "onPinEntered");
    if (!pictures.grab(*view, "pin"))
        return false;
    view->findChild<QTimer *>(QStringLiteral("pinDelay"))->stop();
    QMetaObject::invokeMethod(view.get(), "onPinWaitOver");
    QMetaObject::invokeMethod(view.get(), "onPinCancelled");

    sim::setLatencies(sim::Latencies::zero());
    sim::presentNewUnit();
    // No input on the unit's HDMI port: its measurements fail.
    sim::setSignal(sim::Signal::None);
    scanAndStart(QStringLiteral("AB-120035"));
    if (!lineEnded() || !pictures.grab(*view, "fail"))
        return fail(*view, "FAIL");
    view.reset();

    // A line that starts by itself, stopped before its next unit arrived.
    sim::setSignal(sim::Signal::P1080p60);
    sim::removeUnit();
    auto line = pictures.open(dir.filePath(QStringLiteral("plan-auto.json")));
    if (!waitFor([&] { return line->lineActive(); }))
        return fail(*line, "the line's start");
    line->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
    if (!waitFor([&] { return !line->lineActive(); }) || !pictures.grab(*line, "stopped"))
        return fail(*line, "STOPPED");
    sim::presentNewUnit();
    return true;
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
    const QJsonObject planJson{
        {"model", "LX-40"},
        {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
        {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
        {"scan", QJsonObject{{"label", QJsonObject{{"en", "Board ID"}, {"zh_CN", "板号"}}}, {"pattern", "^[A-Z0-9-]{6,20}$"}}},
        {"checks", QJsonObject{{"rx", QJsonObject{{"h_active", 1920}, {"v_active", 1080}}},
                               {"uvc", QJsonObject{{"fps", QJsonArray{59.5, 60.5}}}}}},
        {"supervisor", station::supervisorPinJson(station::makeSupervisorPin(QStringLiteral("4321")))},
        {"log", "station-record.jsonl"},
        {"simulated_device", true}};
    QJsonObject autoJson = planJson;
    autoJson.remove(QStringLiteral("scan"));
    autoJson.remove(QStringLiteral("supervisor"));
    autoJson.insert(QStringLiteral("start"), QStringLiteral("auto"));
    QJsonObject badJson = planJson;
    badJson.insert(QStringLiteral("model"), QStringLiteral("LX-99"));
    if (!writeFile(dir.filePath(QStringLiteral("plan.json")), QJsonDocument(planJson).toJson()) ||
        !writeFile(dir.filePath(QStringLiteral("plan-auto.json")), QJsonDocument(autoJson).toJson()) ||
        !writeFile(dir.filePath(QStringLiteral("plan-bad.json")), QJsonDocument(badJson).toJson())) {
        std::fprintf(stderr, "uvccap-station-screenshot: cannot write the plans in %s\n", qPrintable(dir.path()));
        return 1;
    }
    for (const QSize size : {QSize(1024, 600), QSize(1920, 1080)}) {
        Pictures pictures(out, language, size);
        if (!picturesAt(dir, pictures))
            return 1;
    }
    return 0;
}
