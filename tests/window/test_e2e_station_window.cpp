// End to end: the operator's station view on one simulated device that a
// person at the fixture handles from another process (uvccap-sim on the same
// state file), through the real library binding, once per way a unit starts.
// The unit is pulled during its MCU update: the view says so in words the
// operator can act on, nothing is spent on it, and the same unit put back
// and tested again passes as a retest of one unit.
#include "capture_support.h"
#include "file_fixtures.h"
#include "process_run.h"
#include "unit_environment.h"

#include "simulator/images.h"
#include "simulator/sim_control.h"
#include "window/station/station_view.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using stationview::StationView;

namespace {

// A generous bound that only turns a hang into a failure.
constexpr int kHangMs = 120000;
// Thirty blocks: at the realistic pace the update lasts long enough to pull
// the unit in the middle of it.
constexpr std::size_t kLongImageBytes = 30 * 1024;

Run simTool(const QStringList &args)
{
    return runProgram(binPath(QStringLiteral("uvccap-sim")), args, QProcessEnvironment::systemEnvironment());
}

QString text(StationView &view, const char *name)
{
    auto *label = view.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

const QJsonObject kBoardId{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}};

// What a scanner does: types the label at the focused widget and presses Enter.
void scan(const QString &label)
{
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QTest::keyClicks(focused, label);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
}

} // namespace

class TestE2eStationWindow : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        sim::setLatencies(sim::Latencies::zero());
        sim::reset();
        sim::clearFaults();
    }
    void cleanup()
    {
        sim::setLatencies(sim::Latencies::zero());
        sim::clearFaults();
    }

    void pulledMidUnitThenTestedAgain_data();
    void pulledMidUnitThenTestedAgain();
};

void TestE2eStationWindow::pulledMidUnitThenTestedAgain_data()
{
    QTest::addColumn<QJsonObject>("keys");
    QTest::newRow("Space") << QJsonObject{};
    QTest::newRow("a scan") << QJsonObject{{"scan", kBoardId}};
    QTest::newRow("by itself") << QJsonObject{{"start", "auto"}};
    QTest::newRow("by itself, with a scan") << QJsonObject{{"start", "auto"}, {"scan", kBoardId}};
}

void TestE2eStationWindow::pulledMidUnitThenTestedAgain()
{
    QFETCH(QJsonObject, keys);
    const bool byItself = keys.value(QStringLiteral("start")).toString() == QLatin1String("auto");
    const bool scans = keys.contains(QStringLiteral("scan"));

    QTemporaryDir dir;
    const sim::Bytes image = sim::images::makeMcuImage(0x32, 0x13, kLongImageBytes);
    writeFile(dir, QStringLiteral("main.bin"),
              QByteArray(reinterpret_cast<const char *>(image.data()), int(image.size())));
    writeFile(dir, QStringLiteral("serial-counter.txt"), "41\n");
    QJsonObject plan{{"model", "LX-40"},
                     {"mcu_image", "main.bin"},
                     {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.02.0007"}}},
                     {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
                     {"log", "station-record.jsonl"},
                     {"simulated_device", true}};
    for (auto it = keys.begin(); it != keys.end(); ++it)
        plan.insert(it.key(), it.value());
    const QString planPath = writeFile(dir, QStringLiteral("plan.json"), QJsonDocument(plan).toJson());
    const QString recordPath = dir.filePath(QStringLiteral("station-record.jsonl"));

    // The view's own calls at the pace of a real unit, so that the pull lands
    // inside the update.
    sim::setLatencies(sim::Latencies::realistic());
    StationView view(planPath);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QCOMPARE(text(view, "statusWord"), QStringLiteral("READY"));

    const auto start = [&](const QString &board) {
        if (scans) {
            QVERIFY(waitUntil([&] { return view.model().scanEnabled(); }, kHangMs));
            scan(board);
        } else if (!byItself) {
            QTest::keyClick(&view, Qt::Key_Space);
        }
    };
    start(QStringLiteral("AB-120034"));
    QVERIFY(waitUntil([&] { return view.model().currentStep() == QLatin1String("mcu_update") && view.model().percent() > 0; },
                      kHangMs));
    QCOMPARE(text(view, "statusWord"), QStringLiteral("RUNNING"));
    if (scans)
        QVERIFY2(text(view, "statusDetail").contains(QLatin1String("AB-120034")), qPrintable(text(view, "statusDetail")));

    // Pulled by hand at the fixture.
    SIM(QStringLiteral("unplug"));
    QVERIFY(waitUntil([&] { return !view.unitRunning() && text(view, "statusWord") == QLatin1String("FAIL"); }, kHangMs));
    QVERIFY2(text(view, "statusDetail")
                 .endsWith(QLatin1String("The unit was disconnected: check its cable and test it again")),
             qPrintable(text(view, "statusDetail")));
    // The update's own retry texts are the engineer's detail, never the instruction.
    QVERIFY(!text(view, "statusDetail").contains(QLatin1String("checksum")));
    QList<QJsonObject> lines = recordLines(recordPath);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("result").toString(), QStringLiteral("FAIL"));
    QCOMPARE(lines[0].value("failed_step").toString(), QStringLiteral("mcu_update"));
    QCOMPARE(lines[0].value("failure").toObject().value("kind").toString(), QStringLiteral("disconnected"));
    // The engineer's detail says what the device's last answer meant.
    QVERIFY2(text(view, "engineerDetail").endsWith(QLatin1String("; the unit no longer answers: it was disconnected")),
             qPrintable(text(view, "engineerDetail")));
    if (scans)
        QCOMPARE(lines[0].value("scan").toObject().value("value").toString(), QStringLiteral("AB-120034"));
    // Pulled before its serial step: no number was spent on it.
    QCOMPARE(contents(dir.filePath(QStringLiteral("serial-counter.txt"))), QByteArray("41\n"));

    // Put back: it comes up in its boot loader, and is tested again.
    sim::setLatencies(sim::Latencies::zero());
    SIM(QStringLiteral("plug"));
    start(QStringLiteral("AB-120034"));
    // The view's counts are the last to hear of the unit's end.
    QVERIFY2(waitUntil([&] { return text(view, "counts").contains(QLatin1String("Retests 1")); }, kHangMs),
             qPrintable(text(view, "counts")));
    QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
    QCOMPARE(text(view, "statusSerial"), QStringLiteral("ST40-00000041"));
    lines = recordLines(recordPath);
    QCOMPARE(lines[1].value("result").toString(), QStringLiteral("PASS"));
    QCOMPARE(lines[1].value("serial").toString(), QStringLiteral("ST40-00000041"));
    QCOMPARE(lines[1].value("versions_after").toObject().value("main").toString(), QStringLiteral("v1.3"));
    // One unit, tested twice.
    QCOMPARE(text(view, "counts"),
             QStringLiteral("Units 1   Passed 1   Failed 1   Retests 1   First-pass yield 0.0%   Yield 100.0%"));
    const Run read = simTool({QStringLiteral("show")});
    QVERIFY2(read.exited(0), qPrintable(read.describe(0)));
    QVERIFY2(read.out.contains("ST40-00000041"), read.out.constData());

    if (byItself) {
        // The unit that passed stays on the fixture: it is not taken twice.
        QTest::qWait(500);
        QCOMPARE(recordLines(recordPath).size(), 2);
    }
}

QTEST_MAIN(TestE2eStationWindow)
#include "test_e2e_station_window.moc"
