// The operator's station view on the simulated device through the real
// binding: a unit that passes, one that fails, a close while a unit runs, a
// plan that cannot run, and the Chinese catalogue.
#include "capture_support.h"

#include "simulator/sim_control.h"
#include "window/station/station_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

using stationview::StationView;

namespace {

QString text(StationView &view, const char *name)
{
    auto *label = view.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

QString writePlan(const QTemporaryDir &dir, QJsonObject plan)
{
    writeFile(dir, QStringLiteral("serial-counter.txt"), "41\n");
    return writeFile(dir, QStringLiteral("plan.json"), QJsonDocument(plan).toJson());
}

QJsonObject serialPlan()
{
    return QJsonObject{{"model", "LX-40"},
                       {"expect", QJsonObject{{"main", "v1.0"}, {"capture", "V1.02.0007"}}},
                       {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
                       {"log", "station-record.jsonl"}};
}

bool waitForEnd(StationView &view)
{
    return waitUntil([&] { return !view.unitRunning(); }, 30000);
}

} // namespace

class TestStationView : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
    }

    void unitPassesWithItsSerialShown()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        view.show();
        QCOMPARE(text(view, "statusWord"), QStringLiteral("READY"));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(view.unitRunning());
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "statusSerial"), QStringLiteral("ST40-00000041"));
        QCOMPARE(QString::fromStdString(sim::serialNumber()), QStringLiteral("ST40-00000041"));
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 1   Passed 1   Failed 0   Yield 100.0%"));
        QCOMPARE(view.findChild<QTableWidget *>(QStringLiteral("history"))->rowCount(), 1);
    }

    void failedSerialWriteNamesTheStep()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        QVERIFY(sim::failCall("AT_USB_Set_SerialNum"));
        view.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        QVERIFY2(text(view, "statusDetail").contains(QStringLiteral("Failed at: serial number")), qPrintable(text(view, "statusDetail")));
        QVERIFY(text(view, "statusDetail").endsWith(QStringLiteral("Set the unit aside")));
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 1   Passed 0   Failed 1   Yield 0.0%"));
    }

    void closeRefusedWhileAUnitRuns()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        sim::Latencies slow = sim::Latencies::zero();
        slow.sdkCall = std::chrono::milliseconds(50);
        sim::setLatencies(slow);
        view.startUnit();
        QCloseEvent event;
        QCoreApplication::sendEvent(&view, &event);
        QVERIFY(!event.isAccepted());
        QVERIFY(view.findChild<QMessageBox *>(QStringLiteral("closeRefused")));
        QVERIFY(waitForEnd(view));
        QCloseEvent after;
        QCoreApplication::sendEvent(&view, &after);
        QVERIFY(after.isAccepted());
    }

    void badPlanKeepsStartOff()
    {
        QTemporaryDir dir;
        QJsonObject plan = serialPlan();
        plan.insert(QStringLiteral("model"), QStringLiteral("LX-99"));
        StationView view(writePlan(dir, plan));
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
        QVERIFY2(text(view, "planProblems").contains(QStringLiteral("unknown model \"LX-99\"")), qPrintable(text(view, "planProblems")));
        QTest::keyClick(&view, Qt::Key_Return);
        QVERIFY(!view.unitRunning());
        QCOMPARE(QString::fromStdString(sim::serialNumber()).startsWith(QLatin1String("ST40-")), false);
    }

    // Last: the catalogue stays installed for the rest of the process.
    void chineseCatalogue()
    {
        QVERIFY(stationview::loadTranslation(QStringLiteral("zh_CN")));
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("就绪"));
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("请连接下一台设备"));
    }
};

QTEST_MAIN(TestStationView)
#include "test_station_view.moc"
