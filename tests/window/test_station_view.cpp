// The operator's station view on the simulated device through the real
// binding: a unit that passes, one that fails at a step and at its
// measurements, the board's scan, a line that starts by itself, a close while
// a unit runs (a banner, never a dialog that takes the next scan), a passed
// unit a key does not test again, a plan or a store that cannot be used, the
// time left, and the Chinese catalogue.
#include "capture_support.h"
#include "file_fixtures.h"
#include "lock_holder_process.h"
#include "unit_environment.h"

#include "core/device/models.h"
#include "core/station/supervisor.h"
#include "simulator/sim_control.h"
#include "window/station/station_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QDialog>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <map>

#include <csignal>

using stationview::StationView;

namespace {

// A missing label yields a readable placeholder instead of a null dereference, so the comparison
// that follows fails with the object name in its output, for example "<no statusWord>".
QString text(StationView &view, const char *name)
{
    auto *label = view.findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// The counter file is seeded with 41 before the plan that names it, so the first unit of each test
// gets number 41 and the next one 42. The view is constructed from the returned path. In the tests
// the temporary directory is declared before the view, so it is destroyed after it and the files
// outlive their user.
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
                       {"log", "station-record.jsonl"},
                       {"simulated_device", true}};
}

// Waits for the current unit alone. A line that starts by itself stays active between units, so a
// test that needs the whole line at rest uses waitForLineEnd. Both give up after 30000 and return
// false, which turns a hang into a failed QVERIFY.
bool waitForEnd(StationView &view)
{
    return waitUntil([&] { return !view.unitRunning(); }, 30000);
}

// Every SDK call takes `ms`: a unit that lasts long enough to act on midway.
void slowCalls(int ms)
{
    // Begins from all-zero latencies, so the SDK call time is the one delay that is set. It stays
    // in force until the next setLatencies, which init() makes before each test.
    sim::Latencies slow = sim::Latencies::zero();
    slow.sdkCall = std::chrono::milliseconds(ms);
    sim::setLatencies(slow);
}

// The condition to use after Stop or before a second startUnit: unitRunning() can already be false
// while the line still waits for a unit.
bool waitForLineEnd(StationView &view)
{
    return waitUntil([&] { return !view.lineActive(); }, 30000);
}

// Takes the plan by value, so the caller's object is untouched. A key already present is replaced
// as a whole, not merged: passing a "serial" object would drop the old prefix, width and counter
// together.
QJsonObject withKeys(QJsonObject plan, const QJsonObject &keys)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
        plan.insert(it.key(), it.value());
    return plan;
}

// Accepts 6 to 20 capitals, digits or hyphens over the whole text. "AB-120034" has 9 such
// characters and passes; "ab-12" fails on its case and on its length of 5; "lower-case" has a
// permitted length of 10 and fails on case alone.
const QJsonObject kBoardId{{"label", "Board ID"}, {"pattern", "^[A-Z0-9-]{6,20}$"}};

// A plan's "supervisor" for the PIN "4321", as uvccap station pin writes it.
QJsonObject supervisorPin()
{
    static const QJsonObject pin = station::supervisorPinJson(station::makeSupervisorPin(QStringLiteral("4321")));
    return pin;
}

QPushButton *button(StationView &view, const char *name)
{
    return view.findChild<QPushButton *>(QLatin1String(name));
}

// Types at whatever has the keyboard, as a person or a scanner does.
void typeAtFocus(const QString &typed)
{
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QTest::keyClicks(focused, typed);
    QTest::keyClick(focused, Qt::Key_Return);
}

// The wait after a wrong PIN, run out without waiting for it.
void endPinWait(StationView &view)
{
    auto *delay = view.findChild<QTimer *>(QStringLiteral("pinDelay"));
    QVERIFY(delay && delay->isActive());
    delay->stop();
    QVERIFY(QMetaObject::invokeMethod(delay, "timeout"));
}

// Reads the log afresh on each call, so a test can count entries at several moments. The tests
// rely on an empty list when no unit has been recorded yet.
QList<QJsonObject> records(const QTemporaryDir &dir)
{
    return recordLines(dir.filePath(QStringLiteral("station-record.jsonl")));
}

// What a scanner does: types the label into the focused field and presses Enter.
void scan(StationView &view, const QString &label)
{
    auto *field = view.findChild<QLineEdit *>(QStringLiteral("scanInput"));
    // A failed QVERIFY inside a helper returns from the helper only. The test function goes on,
    // already marked as failed, and the null or disabled field is not typed into.
    QVERIFY(field && field->isEnabled());
    field->setFocus();
    QTest::keyClicks(field, label);
    // Enter is what submits the label. With an empty label keyClicks sends nothing and this key
    // alone makes an empty scan, which refusedScanStartsNothing uses.
    QTest::keyClick(field, Qt::Key_Return);
}

} // namespace

class TestStationView : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls this before each test function and before each data row, so a removed unit, a
    // chosen signal or slow calls from one test are not carried into the next.
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
    }

    // A device another program holds: the view says so in the operator's
    // words, the lock's own English text below them in small type. First:
    // once a view of this process has taken the device's lock, the process
    // keeps it.
    void deviceHeldElsewhereIsSaidByKind()
    {
        const device::Model &model = device::models()[0];
        QCOMPARE(QLatin1String(model.name), QLatin1String("LX-40"));
        LockHolderProcess holder(model.vendorId, model.productId);
        QCOMPARE(holder.answer(), QStringLiteral("locked"));
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        view.show();
        view.startUnit();
        QVERIFY(!view.lineActive());
        QCOMPARE(text(view, "statusWord"), QStringLiteral("NOT READY"));
        QCOMPARE(text(view, "banner"),
                 QStringLiteral("The device is in use by another program: close that program, then press Start"));
        QVERIFY2(text(view, "bannerDetail").contains(QStringLiteral("is busy: in use by ")), qPrintable(text(view, "bannerDetail")));
        QVERIFY(view.findChild<QLabel *>(QStringLiteral("bannerDetail"))->font().pointSizeF() <
                view.findChild<QLabel *>(QStringLiteral("banner"))->font().pointSizeF());
        holder.release();
        view.startUnit();
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "banner"), QString());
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
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 1   Passed 1   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%"));
        QCOMPARE(view.findChild<QTableWidget *>(QStringLiteral("history"))->rowCount(), 1);
        // A unit of the simulated device does not exist: the view says so.
        QCOMPARE(view.windowTitle(), QStringLiteral("UVC Capture station (simulated device)"));
    }

    // On the simulated device a plan that takes serial numbers from the line
    // cannot start unless it says it is for trials and tests.
    void simulatedDeviceKeepsALinePlanFromStarting()
    {
        QTemporaryDir dir;
        QJsonObject plan = serialPlan();
        plan.remove(QStringLiteral("simulated_device"));
        StationView view(writePlan(dir, plan));
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
        QCOMPARE(text(view, "statusWord"), QStringLiteral("NOT READY"));
        const QString problems = text(view, "planProblems");
        QVERIFY2(problems.startsWith(QStringLiteral("The station cannot start:\n• The simulated device: the SDK library is the simulated device")),
                 qPrintable(problems));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(!view.unitRunning());
        QCOMPARE(contents(dir.filePath(QStringLiteral("serial-counter.txt"))), QByteArray("41\n"));
        QCOMPARE(sim::counters().calls, std::uint64_t(0));
    }

    void failedSerialWriteNamesTheStep()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        QVERIFY(sim::failCall("AT_USB_Set_SerialNum"));
        view.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        // The operator's instruction, and the record's own text below it for the engineer.
        QCOMPARE(text(view, "statusDetail"),
                 QStringLiteral("Failed at: serial number\nThe unit refused its serial number: set the unit aside"));
        QCOMPARE(text(view, "engineerDetail"), view.model().unit()->error);
        QVERIFY(!text(view, "engineerDetail").isEmpty());
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 1   Passed 0   Failed 1   Retests 0   First-pass yield 0.0%   Yield 0.0%"));
    }

    void closeRefusedWhileAUnitRuns()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        slowCalls(50);
        view.startUnit();
        QCloseEvent event;
        QCoreApplication::sendEvent(&view, &event);
        QVERIFY(!event.isAccepted());
        // Said inside the view, never in a dialog that would take the next key.
        QCOMPARE(text(view, "banner"), QStringLiteral("A unit is running: wait for its end before closing."));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(view.findChildren<QDialog *>().isEmpty());
        // RUNNING names the unit under test by its serial number, once read.
        QVERIFY2(QTest::qWaitFor([&] { return text(view, "statusDetail").contains(QLatin1String("Serial number: ")); }, 60000),
                 qPrintable(text(view, "statusDetail")));
        QVERIFY(waitForEnd(view));
        // It was about that unit: it goes with it.
        QCOMPARE(text(view, "banner"), QString());
        // The unit's end and the line's reach the view as two events: a close
        // between them is taken as the line's stop, not refused.
        QVERIFY(waitForLineEnd(view));
        QCloseEvent after;
        QCoreApplication::sendEvent(&view, &after);
        QVERIFY(after.isAccepted());
    }

    // Nothing the view says takes the keyboard: with a banner up (a close
    // refused mid-unit, then a passed unit's own board scanned again), the
    // next board's scan, typed at whatever has the focus, reaches the view and
    // starts its unit.
    void scanWhileABannerIsUpStartsTheUnit()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"scan", kBoardId}})));
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        slowCalls(20);
        scan(view, QStringLiteral("AB-120034"));
        QVERIFY(view.unitRunning());
        QVERIFY(!view.close());
        QCOMPARE(text(view, "banner"), QStringLiteral("A unit is running: wait for its end before closing."));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "banner"), QString());
        sim::setLatencies(sim::Latencies::zero());

        const auto typeAtFocus = [](const QString &label) {
            QWidget *focused = QApplication::focusWidget();
            QVERIFY(focused);
            QTest::keyClicks(focused, label);
            QTest::keyClick(focused, Qt::Key_Return);
        };
        typeAtFocus(QStringLiteral("AB-120034"));
        QVERIFY(!view.lineActive());
        QVERIFY2(text(view, "banner").contains(QStringLiteral("has passed and is still on the fixture")), qPrintable(text(view, "banner")));
        QCOMPARE(records(dir).size(), 1);

        QVERIFY(sim::presentNewUnit());
        typeAtFocus(QStringLiteral("AB-120035"));
        QVERIFY(view.lineActive());
        QCOMPARE(text(view, "statusWord"), QStringLiteral("RUNNING"));
        QCOMPARE(text(view, "banner"), QString());
        QVERIFY2(text(view, "statusDetail").startsWith(QStringLiteral("Board ID: AB-120035\n")), qPrintable(text(view, "statusDetail")));
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusSerial"), QStringLiteral("ST40-00000042"));
        QCOMPARE(records(dir).size(), 2);
        QCOMPARE(records(dir)[1].value("scan").toObject().value("value").toString(), QStringLiteral("AB-120035"));
    }

    // A key alone does not test again the unit that passed while it stays on
    // the fixture; once it has been taken off, the next unit is taken.
    void spaceDoesNotTestAPassedUnitAgain()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        view.show();
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(!view.lineActive());
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "banner"), QStringLiteral("This unit (ST40-00000041) has passed and is still on the fixture: take it "
                                                      "off and connect the next unit"));
        QCOMPARE(records(dir).size(), 1);

        sim::removeUnit();
        QVERIFY(waitUntil([&] { return text(view, "statusWord") == QLatin1String("READY"); }, 30000));
        QCOMPARE(text(view, "banner"), QString());
        auto *steps = view.findChild<QTableWidget *>(QStringLiteral("steps"));
        for (int row = 0; row < steps->rowCount(); ++row)
            QCOMPARE(steps->item(row, 1)->text(), QString());
        QVERIFY(sim::presentNewUnit());
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusSerial"), QStringLiteral("ST40-00000042"));
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 2   Passed 2   Failed 0   Retests 0   First-pass yield 100.0%   Yield 100.0%"));
        QCOMPARE(records(dir).size(), 2);
    }

    void badPlanKeepsStartOff()
    {
        QTemporaryDir dir;
        QJsonObject plan = serialPlan();
        // Replaces the valid model of the base plan; everything else stays usable, so the unknown
        // model is the reason for the refusal.
        plan.insert(QStringLiteral("model"), QStringLiteral("LX-99"));
        StationView view(writePlan(dir, plan));
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
        QVERIFY2(text(view, "planProblems").contains(QStringLiteral("unknown model \"LX-99\"")), qPrintable(text(view, "planProblems")));
        // A disabled button stops clicks but not keys sent to the view, so the keyboard route to a
        // start is tried separately.
        QTest::keyClick(&view, Qt::Key_Return);
        QVERIFY(!view.unitRunning());
        // The plan's prefix is absent from the device, so no serial was written on the way to the
        // refusal.
        QCOMPARE(QString::fromStdString(sim::serialNumber()).startsWith(QLatin1String("ST40-")), false);
    }

    void failAtMeasureNamesWhatIsOutOfLimits()
    {
        QTemporaryDir dir;
        sim::setSignal(sim::Signal::P720p60);
        const QJsonObject checks{{"rx", QJsonObject{{"h_active", 1920}, {"v_freq_hz", QJsonArray{59.5, 60.5}}}}};
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"checks", checks}})));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        const QString detail = text(view, "statusDetail");
        QCOMPARE(detail, QStringLiteral("Failed at: measurements\nOut of limits: rx.h_active. Set the unit aside"));
        QVERIFY2(text(view, "engineerDetail").startsWith(QStringLiteral("out of limits: rx.h_active")),
                 qPrintable(text(view, "engineerDetail")));
        QVERIFY(!text(view, "engineerDetail").contains(QStringLiteral("v_freq_hz")));
        auto *history = view.findChild<QTableWidget *>(QStringLiteral("history"));
        QCOMPARE(history->item(0, 2)->text(), QStringLiteral("FAIL"));
        QCOMPARE(history->item(0, 3)->text(), QStringLiteral("measurements"));
    }

    // What the operator is told of a failed unit, by the kind its record
    // gives: the words the line uses, with the kind's arguments filled in.
    void failureInTheOperatorsWords_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("store");
        QTest::addColumn<QString>("words");
        using K = station::UnitFailureKind;
        using S = station::FailureKind;
        QTest::newRow("pulled mid-unit") << int(K::Disconnected) << QStringList() << int(S::None)
                                         << "The unit was disconnected: check its cable and test it again";
        QTest::newRow("no input signal, however many measurements it empties")
            << int(K::NoSignal) << QStringList{"rx.h_active", "audio.sample_rate_hz"} << int(S::None)
            << "No input signal: check the cable";
        QTest::newRow("out of limits names each measurement out, in order")
            << int(K::OutOfLimits) << QStringList{"rx.h_active", "audio.sample_rate_hz"} << int(S::None)
            << "Out of limits: rx.h_active, audio.sample_rate_hz. Set the unit aside";
        QTest::newRow("another board's unit names the board it was")
            << int(K::BoardMismatch) << QStringList{"AB-120034"} << int(S::None) << "This unit was recorded as board AB-120034";
        QTest::newRow("a store out of reach") << int(K::Store) << QStringList() << int(S::StoreUnreachable)
                                              << "The line's store cannot be reached: call the line's engineer";
        QTest::newRow("a busy store: the unit may be tested again")
            << int(K::Store) << QStringList() << int(S::StoreBusy) << "The line's store is busy: test the unit again";
        QTest::newRow("a store kind without words of its own")
            << int(K::Store) << QStringList() << int(S::StoreFailed) << "The line's store failed: call the line's engineer";
        QTest::newRow("a record written before failures had kinds")
            << int(K::None) << QStringList() << int(S::None) << "The unit failed: set the unit aside";
    }

    void failureInTheOperatorsWords()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, names);
        QFETCH(int, store);
        QFETCH(QString, words);
        QCOMPARE(stationview::failureWords({station::UnitFailureKind(kind), names, station::FailureKind(store)}), words);
    }

    // A kind added to the record without an instruction would fall to the
    // generic words: every kind the record names has its own.
    void everyFailureKindHasItsOwnInstruction()
    {
        const QString generic = stationview::failureWords(station::UnitFailure{});
        int kinds = 0;
        for (int k = 1; station::unitFailureKindName(station::UnitFailureKind(k)) != QLatin1String("none"); ++k, ++kinds) {
            const station::UnitFailure failure{station::UnitFailureKind(k), {QStringLiteral("rx.h_active")},
                                               station::FailureKind::StoreUnreachable};
            const QString words = stationview::failureWords(failure);
            QVERIFY2(words != generic && !words.contains(QLatin1Char('%')),
                     qPrintable(station::unitFailureKindName(failure.kind) + QLatin1String(": ") + words));
        }
        QVERIFY(kinds >= 16);
    }

    // On the simulated device: the instruction under FAIL, the record's own
    // text below it for the engineer.
    void noSignalSaysCheckTheCable()
    {
        QTemporaryDir dir;
        sim::setSignal(sim::Signal::None);
        const QJsonObject checks{{"rx", QJsonObject{{"h_active", 1920}, {"v_freq_hz", QJsonArray{59.5, 60.5}}}}};
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"checks", checks}})));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("Failed at: measurements\nNo input signal: check the cable"));
        QVERIFY2(text(view, "engineerDetail").contains(QStringLiteral("rx.h_active")), qPrintable(text(view, "engineerDetail")));
    }

    void unitPulledMidUnitSaysCheckItsCable()
    {
        QTemporaryDir dir;
        slowCalls(30);
        StationView view(writePlan(dir, serialPlan()));
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return view.model().stepNumber() >= 2; }, 30000));
        sim::removeUnit();
        QVERIFY(waitForEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        const QStringList detail = text(view, "statusDetail").split(QLatin1Char('\n'));
        QCOMPARE(detail.value(1), QStringLiteral("The unit was disconnected: check its cable and test it again"));
        QVERIFY(!text(view, "engineerDetail").isEmpty());
        QCOMPARE(records(dir).size(), 1);
        QCOMPARE(records(dir)[0].value("failure").toObject().value("kind").toString(), QStringLiteral("disconnected"));
    }

    void refusedScanStartsNothing()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"scan", kBoardId}})));
        view.show();
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("Scan the board"));
        QCOMPARE(text(view, "scanLabel"), QStringLiteral("Board ID:"));
        const std::string serialBefore = sim::serialNumber();
        const std::pair<QString, QString> refusals[] = {
            {QStringLiteral("ab-12"), QStringLiteral("ab-12 is not a Board ID\nNothing was started. Scan the board again\n")},
            {QString(), QStringLiteral("Nothing was scanned: scan the Board ID\nNothing was started. Scan the board again\n")},
        };
        for (const auto &[bad, said] : refusals) {
            scan(view, bad);
            QVERIFY(!view.lineActive());
            QCOMPARE(text(view, "statusWord"), QStringLiteral("READY"));
            QCOMPARE(text(view, "statusDetail"), QStringLiteral("Scan the board"));
            QVERIFY2(text(view, "banner").startsWith(said), qPrintable(text(view, "banner")));
        }
        QVERIFY(text(view, "banner").contains(QStringLiteral("nothing was scanned: scan the Board ID")));
        // Space and Start take the field as it stands: nothing in it, nothing starts.
        QTest::keyClick(&view, Qt::Key_Space);
        QVERIFY(!view.lineActive());
        QCOMPARE(sim::serialNumber(), serialBefore);
        QVERIFY(records(dir).isEmpty());

        scan(view, QStringLiteral("AB-120034"));
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "banner"), QString());
        QVERIFY2(text(view, "statusDetail").startsWith(QStringLiteral("Board ID: AB-120034\n")), qPrintable(text(view, "statusDetail")));
        const QList<QJsonObject> recorded = records(dir);
        QCOMPARE(recorded.size(), 1);
        QCOMPARE(recorded[0].value("scan").toObject(), (QJsonObject{{"label", "Board ID"}, {"value", "AB-120034"}}));
        auto *history = view.findChild<QTableWidget *>(QStringLiteral("history"));
        QCOMPARE(history->horizontalHeaderItem(2)->text(), QStringLiteral("Board ID"));
        QCOMPARE(history->item(0, 2)->text(), QStringLiteral("AB-120034"));
    }

    // "start": "auto": each unit starts as it arrives, and the Start button
    // (now Stop) ends the line between units.
    void unitsStartByThemselves()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"start", "auto"}})));
        view.show();
        QVERIFY(view.lineActive());
        QVERIFY(waitUntil([&] { return text(view, "counts").startsWith(QStringLiteral("Units 1 ")); }, 30000));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        // The unit stays on the fixture: it is not taken twice.
        QTest::qWait(600);
        QCOMPARE(records(dir).size(), 1);
        sim::removeUnit();
        QVERIFY(waitUntil([&] { return text(view, "statusWord") == QLatin1String("READY"); }, 30000));
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("Connect the next unit"));
        QVERIFY(sim::presentNewUnit());
        QVERIFY(waitUntil([&] { return text(view, "counts").startsWith(QStringLiteral("Units 2 ")); }, 30000));
        QCOMPARE(text(view, "statusSerial"), QStringLiteral("ST40-00000042"));

        auto *button = view.findChild<QPushButton *>(QStringLiteral("startButton"));
        QCOMPARE(button->text(), QStringLiteral("Stop"));
        button->click();
        QVERIFY(waitForLineEnd(view));
        // The last unit's verdict stays up; the banner says the line stopped.
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "banner"), QStringLiteral("The line is stopped. Press Start to go on"));
        QCOMPARE(button->text(), QStringLiteral("Start"));
        QCOMPARE(records(dir).size(), 2);
    }

    // Stop pressed while a unit of a line that starts by itself runs: the
    // unit ends and is recorded, no next unit is taken.
    void stopMidUnitFinishesTheUnit()
    {
        QTemporaryDir dir;
        slowCalls(30);
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"start", "auto"}})));
        QVERIFY(waitUntil([&] { return view.unitRunning(); }, 30000));
        view.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QVERIFY(view.unitRunning());
        QVERIFY2(text(view, "banner").startsWith(QStringLiteral("The line stops after this unit")), qPrintable(text(view, "banner")));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("RUNNING"));
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("Take the unit off the fixture"));
        QCOMPARE(text(view, "banner"), QStringLiteral("The line is stopped. Press Start to go on"));
        sim::setLatencies(sim::Latencies::zero());
        QVERIFY(sim::presentNewUnit());
        QTest::qWait(600);
        QCOMPARE(records(dir).size(), 1);
        QCOMPARE(records(dir)[0].value("result").toString(), QStringLiteral("PASS"));
    }

    // SIGTERM (a logout) or Ctrl-C mid-unit: the unit ends and is recorded,
    // then the view closes by itself.
    void signalMidUnitClosesAfterTheUnit()
    {
        QTemporaryDir dir;
        slowCalls(30);
        StationView view(writePlan(dir, serialPlan()));
        view.show();
        view.startUnit();
        QVERIFY(waitUntil([&] { return text(view, "statusDetail").startsWith(QStringLiteral("Step ")); }, 30000));
        std::raise(SIGTERM);
        QVERIFY(waitUntil([&] { return text(view, "banner") == QLatin1String("Closing once this unit has ended"); }, 30000));
        QVERIFY(view.isVisible());
        QVERIFY(waitUntil([&] { return !view.isVisible(); }, 30000));
        QCOMPARE(records(dir).size(), 1);
        QCOMPARE(records(dir)[0].value("result").toString(), QStringLiteral("PASS"));
        QCOMPARE(QString::fromStdString(sim::serialNumber()), QStringLiteral("ST40-00000041"));
    }

    // With a scan as well, a unit on the fixture waits for its board's scan.
    void autoStartWaitsForTheScan()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"start", "auto"}, {"scan", kBoardId}})));
        view.show();
        QVERIFY(waitUntil([&] { return text(view, "statusDetail") == QLatin1String("Scan the board"); }, 30000));
        QTest::qWait(300);
        QVERIFY(records(dir).isEmpty());
        scan(view, QStringLiteral("lower-case"));
        QVERIFY(text(view, "banner").startsWith(QStringLiteral("lower-case is not a Board ID\n")));
        scan(view, QStringLiteral("CD-000777"));
        QVERIFY(waitUntil([&] { return text(view, "counts").startsWith(QStringLiteral("Units 1 ")); }, 30000));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QVERIFY(text(view, "statusDetail").startsWith(QStringLiteral("Board ID: CD-000777\n")));
        QCOMPARE(records(dir).value(0).value("scan").toObject().value("value").toString(), QStringLiteral("CD-000777"));

        // A line that only waits closes at once; nothing is recorded for it.
        view.close();
        QVERIFY(waitUntil([&] { return !view.isVisible(); }, 30000));
        QCOMPARE(records(dir).size(), 1);
    }

    // A scanner types into the focused widget: the label field whenever it
    // takes a scan; without a scan the view itself, never the Stop button.
    void focusWhereTheKeysGo_data()
    {
        // Each row adds keys to the base plan and names the object that should hold the focus. The
        // four rows cover a key or automatic start, each with and without a scan.
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<QString>("focused");
        QTest::newRow("a key starts each unit") << QJsonObject() << QStringLiteral("StationView");
        QTest::newRow("a key, with a scan") << QJsonObject{{"scan", kBoardId}} << QStringLiteral("scanInput");
        QTest::newRow("auto") << QJsonObject{{"start", "auto"}} << QStringLiteral("StationView");
        QTest::newRow("auto, with a scan") << QJsonObject{{"start", "auto"}, {"scan", kBoardId}} << QStringLiteral("scanInput");
    }
    void focusWhereTheKeysGo()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(QString, focused);
        QTemporaryDir dir;
        // With an empty fixture no unit can run: a started line ends with a message, and an
        // automatic one keeps waiting, so the Space key's effect can be read from the line's
        // state.
        sim::removeUnit();
        StationView view(writePlan(dir, withKeys(serialPlan(), keys)));
        view.show();
        // Qt reports no focus widget until a window is active, so the focus is read after this
        // wait and checked for null before its name is used.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), focused);
        if (focused == QLatin1String("scanInput")) {
            // Typed at the window, as a scanner does, without anyone choosing the field.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("AB-12"));
            QCOMPARE(view.findChild<QLineEdit *>(QStringLiteral("scanInput"))->text(), QStringLiteral("AB-12"));
        }
        // Space: the one key where a key starts each unit and nothing asks for
        // a scan; never a stop of a line that starts by itself.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // Three outcomes of the same key: without extra keys it starts a line that finds no unit;
        // on an automatic line it leaves Stop enabled and the line active; with a scan alone
        // nothing starts, since what the field holds is too short for the pattern.
        if (keys.isEmpty()) {
            QVERIFY(waitForLineEnd(view));
            QVERIFY2(text(view, "statusDetail").startsWith(QStringLiteral("No unit on the fixture")),
                     qPrintable(text(view, "statusDetail")));
        } else if (keys.contains(QStringLiteral("start"))) {
            QVERIFY(view.lineActive());
            QCOMPARE(view.findChild<QPushButton *>(QStringLiteral("startButton"))->text(), QStringLiteral("Stop"));
            QVERIFY(view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
        } else {
            QVERIFY(!view.lineActive());
        }
        view.close();
        QVERIFY(waitUntil([&] { return !view.isVisible(); }, 30000));
    }

    void unreachableStoreKeepsStartOff()
    {
        QTemporaryDir dir;
        QJsonObject plan = serialPlan();
        plan.insert(QStringLiteral("store"), QStringLiteral("postgresql:///line?host=") + dir.filePath(QStringLiteral("no-server")));
        plan.insert(QStringLiteral("serial"), QJsonObject{{"prefix", "ST40-"}, {"width", 8}});
        StationView view(writePlan(dir, withKeys(plan, {{"start", "auto"}})));
        QVERIFY(!view.lineActive());
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
        QCOMPARE(text(view, "statusWord"), QStringLiteral("NOT READY"));
        const QString problems = text(view, "planProblems");
        QVERIFY2(problems.startsWith(QStringLiteral("The station cannot start:\n• The line's store: cannot reach the store postgresql:")),
                 qPrintable(problems));
        auto *again = view.findChild<QPushButton *>(QStringLiteral("checkAgain"));
        QVERIFY(again->isVisible() || !view.isVisible());
        again->click();
        QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
    }

    // Once a unit has ended, the next one's bar says about how long it has left.
    void timeLeftFromTheUnitsBefore()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        slowCalls(40);
        auto *bar = view.findChild<QProgressBar *>(QStringLiteral("progress"));
        view.startUnit();
        QCOMPARE(bar->format(), QStringLiteral("%p%"));
        QVERIFY(waitForLineEnd(view));
        // The next unit: the one that passed is taken off first.
        sim::removeUnit();
        QVERIFY(waitUntil([&] { return !view.model().passedOnFixture(); }, 30000));
        QVERIFY(sim::presentNewUnit());
        view.startUnit();
        QVERIFY(view.unitRunning());
        QVERIFY2(bar->format().startsWith(QStringLiteral("%p%   about 0:")) && bar->format().endsWith(QStringLiteral(" left")),
                 qPrintable(bar->format()));
        QVERIFY(waitForLineEnd(view));
    }

    // The PIN is asked inside the view, never in a dialog: the panel says
    // what it is for, counts wrong PINs and takes none during the wait after
    // each, which its timer ends; the right PIN does what was asked (a close).
    void supervisorPinPanelIsPartOfTheView()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"supervisor", supervisorPin()}})));
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QVERIFY(!view.close());
        auto *panel = view.findChild<QWidget *>(QStringLiteral("pinPanel"));
        auto *field = view.findChild<QLineEdit *>(QStringLiteral("pinInput"));
        QVERIFY(panel->isVisible());
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(view.findChildren<QDialog *>().isEmpty());
        QVERIFY2(text(view, "pinPrompt").startsWith(QStringLiteral("Supervisor's PIN to close the station\n")),
                 qPrintable(text(view, "pinPrompt")));
        QCOMPARE(QApplication::focusWidget(), field);

        typeAtFocus(QStringLiteral("1111"));
        QVERIFY(view.isVisible());
        QVERIFY2(text(view, "pinMessage").startsWith(QStringLiteral("Wrong PIN (1)\n")), qPrintable(text(view, "pinMessage")));
        QVERIFY(!field->isEnabled());
        QCOMPARE(view.findChild<QTimer *>(QStringLiteral("pinDelay"))->interval(), 1000);
        endPinWait(view);
        QVERIFY(field->isEnabled());
        typeAtFocus(QStringLiteral("2222"));
        QCOMPARE(text(view, "pinMessage").section(QLatin1Char('\n'), 0, 0), QStringLiteral("Wrong PIN (2)"));
        QCOMPARE(view.findChild<QTimer *>(QStringLiteral("pinDelay"))->interval(), 2000);
        endPinWait(view);

        // Escape closes the panel; asked again, the count is still there.
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!panel->isVisible());
        QVERIFY(!view.close());
        QVERIFY(panel->isVisible());
        QVERIFY(text(view, "pinMessage").startsWith(QStringLiteral("Wrong PIN (2)")));
        typeAtFocus(QStringLiteral("4321"));
        QVERIFY(!view.isVisible());
        QVERIFY(!QApplication::activeModalWidget());
        // The PINs' Enter started nothing.
        QCOMPARE(records(dir).size(), 0);
    }

    // Testing again a passed unit on the fixture: an action of its own (a
    // key alone does not do it), with the PIN where the plan has one. A board
    // scanned into the PIN panel is the scan it is: its unit starts.
    void passedUnitTestedAgainIsARetest_data()
    {
        QTest::addColumn<bool>("supervised");
        QTest::newRow("without a PIN") << false;
        QTest::newRow("with a PIN") << true;
    }

    void passedUnitTestedAgainIsARetest()
    {
        QFETCH(bool, supervised);
        QTemporaryDir dir;
        QJsonObject plan = withKeys(serialPlan(), {{"scan", kBoardId}});
        if (supervised)
            plan.insert(QStringLiteral("supervisor"), supervisorPin());
        StationView view(writePlan(dir, plan));
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        scan(view, QStringLiteral("AB-120034"));
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("PASS"));
        QPushButton *again = button(view, "testAgain");
        QVERIFY(again->isVisible());
        again->click();
        if (supervised) {
            QVERIFY(!view.lineActive());
            QVERIFY(view.findChild<QWidget *>(QStringLiteral("pinPanel"))->isVisible());
            QVERIFY(!QApplication::activeModalWidget());
            typeAtFocus(QStringLiteral("4321"));
        }
        QVERIFY(view.lineActive());
        QVERIFY(!again->isVisible());
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(records(dir).size(), 2);
        QCOMPARE(records(dir)[1].value("serial").toString(), QStringLiteral("ST40-00000041"));
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 1   Passed 2   Failed 0   Retests 1   First-pass yield 100.0%   Yield 100.0%"));

        if (!supervised)
            return;
        // The PIN panel open, the next board scanned: it starts its unit.
        again->click();
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("pinPanel"))->isVisible());
        QVERIFY(sim::presentNewUnit());
        typeAtFocus(QStringLiteral("AB-120035"));
        QVERIFY(view.lineActive());
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("pinPanel"))->isVisible());
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(records(dir).size(), 3);
        QCOMPARE(records(dir)[2].value("scan").toObject().value("value").toString(), QStringLiteral("AB-120035"));
        QCOMPARE(view.findChild<QLineEdit *>(QStringLiteral("pinInput"))->text(), QString());
    }

    // The shift's counts and its list of units set back to nothing.
    void resetCountsClearsTheShift()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"supervisor", supervisorPin()}})));
        view.show();
        view.startUnit();
        QVERIFY(waitForLineEnd(view));
        auto *history = view.findChild<QTableWidget *>(QStringLiteral("history"));
        QCOMPARE(history->rowCount(), 1);
        button(view, "resetCounts")->click();
        QCOMPARE(history->rowCount(), 1);
        typeAtFocus(QStringLiteral("4321"));
        QCOMPARE(history->rowCount(), 0);
        QCOMPARE(text(view, "counts"), QStringLiteral("Units 0   Passed 0   Failed 0   Retests 0   First-pass yield -   Yield -"));
        QCOMPARE(records(dir).size(), 1); // the record keeps every unit
    }

    // Full screen: no close button, a close refused with a banner, left by
    // its own action (with the supervisor's PIN where the plan has one).
    void kioskRefusesCloseUntilLeft()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"supervisor", supervisorPin()}})));
        view.setKiosk(true);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QVERIFY(view.isVisible());
        QVERIFY(view.isFullScreen());
        QVERIFY(!(view.windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(view.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(!view.close());
        QCOMPARE(text(view, "banner"), QStringLiteral("The station does not close in full screen: leave full screen first"));
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("pinPanel"))->isVisible());
        QPushButton *leave = button(view, "leaveKiosk");
        QVERIFY(leave->isVisible());
        leave->click();
        QVERIFY(view.isFullScreen());
        QVERIFY2(text(view, "pinPrompt").startsWith(QStringLiteral("Supervisor's PIN to leave full screen")), qPrintable(text(view, "pinPrompt")));
        typeAtFocus(QStringLiteral("4321"));
        QVERIFY(!view.isFullScreen());
        QVERIFY(!(view.windowFlags() & Qt::FramelessWindowHint));
        QVERIFY(!leave->isVisible());
        QCOMPARE(text(view, "banner"), QString());
        // A signal still closes it in full screen, once nothing runs.
        view.setKiosk(true);
        view.stopAndClose();
        QVERIFY(!view.isVisible());
    }

    // PASS and FAIL each play their own sound; "sound": false plays none.
    // Without an audio device the view goes on as well.
    void verdictSounds()
    {
        for (const bool on : {true, false}) {
            sim::reset();
            QTemporaryDir dir;
            StationView view(writePlan(dir, withKeys(serialPlan(), {{"sound", on}})));
            view.startUnit();
            QVERIFY(waitForLineEnd(view));
            QCOMPARE(view.lastSound(), on ? StationView::Sound::Pass : StationView::Sound::None);
            sim::removeUnit();
            QVERIFY(waitUntil([&] { return !view.model().passedOnFixture(); }, 30000));
            QVERIFY(sim::presentNewUnit());
            QVERIFY(sim::failCall("AT_USB_Set_SerialNum"));
            view.startUnit();
            QVERIFY(waitForLineEnd(view));
            QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
            QCOMPARE(view.lastSound(), on ? StationView::Sound::Fail : StationView::Sound::None);
        }
        QTemporaryDir bad;
        StationView refused(writePlan(bad, withKeys(serialPlan(), {{"sound", "off"}})));
        QVERIFY2(text(refused, "planProblems").contains(QStringLiteral("\"sound\" must be true or false")),
                 qPrintable(text(refused, "planProblems")));
    }

    // From 1024 x 560 inside the frame up: every button inside the window,
    // the failed step's row in sight on FAIL, the status larger on a larger
    // window.
    void fitsAndScales()
    {
        QTemporaryDir dir;
        StationView view(writePlan(dir, withKeys(serialPlan(), {{"scan", kBoardId}, {"supervisor", supervisorPin()}})));
        QVERIFY(view.minimumSize().width() <= 1024 && view.minimumSize().height() <= 560);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(sim::failCall("AT_USB_Set_SerialNum"));
        scan(view, QStringLiteral("AB-120034"));
        QVERIFY(waitForLineEnd(view));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("FAIL"));
        // A banner and the PIN panel up as well: the most the view shows at once.
        QVERIFY(!view.close());
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("pinPanel"))->isVisible());
        auto *steps = view.findChild<QTableWidget *>(QStringLiteral("steps"));
        int failedRow = -1;
        for (int row = 0; row < steps->rowCount(); ++row)
            if (steps->item(row, 1)->text() == QLatin1String("FAILED"))
                failedRow = row;
        QCOMPARE(failedRow, 5);
        std::map<int, qreal> statusSize;
        for (const QSize size : {QSize(1024, 560), QSize(1920, 1050), QSize(1024, 560)}) {
            view.resize(size);
            QVERIFY(QTest::qWaitFor([&] { return view.size() == size; }, 5000));
            QApplication::processEvents();
            QApplication::processEvents();
            const QRect row = steps->visualItemRect(steps->item(failedRow, 1));
            QVERIFY2(steps->viewport()->rect().contains(row), qPrintable(QStringLiteral("%1x%2: row %3,%4 %5x%6 in %7x%8")
                .arg(size.width()).arg(size.height()).arg(row.x()).arg(row.y()).arg(row.width()).arg(row.height())
                .arg(steps->viewport()->width()).arg(steps->viewport()->height())));
            QVERIFY(steps->isVisible() && QRect(QPoint(), view.size()).contains(QRect(steps->mapTo(&view, QPoint()), steps->size())));
            for (QPushButton *b : view.findChildren<QPushButton *>()) {
                if (!b->isVisible())
                    continue;
                const QRect inView(b->mapTo(&view, QPoint()), b->size());
                QVERIFY2(QRect(QPoint(), view.size()).contains(inView),
                         qPrintable(QStringLiteral("%1 at %2x%3: %4,%5 %6x%7").arg(b->objectName()).arg(size.width()).arg(size.height())
                             .arg(inView.x()).arg(inView.y()).arg(inView.width()).arg(inView.height())));
            }
            statusSize[size.height()] = view.findChild<QLabel *>(QStringLiteral("statusWord"))->font().pointSizeF();
        }
        QVERIFY(statusSize[1050] > statusSize[560]);
    }

    // --kiosk is the station view's: alone it is a usage error, said at once
    // (no display needed); --help names it.
    void kioskOption()
    {
        QProcess alone;
        alone.start(binPath(QStringLiteral("uvc-capture")), {QStringLiteral("--kiosk")});
        QVERIFY(alone.waitForFinished(60000));
        QCOMPARE(alone.exitStatus(), QProcess::NormalExit);
        QCOMPARE(alone.exitCode(), 2);
        QCOMPARE(QString::fromUtf8(alone.readAllStandardError()),
                 QStringLiteral("uvc-capture: --kiosk is the station view's: it needs --station PLAN\n"));
        QProcess help;
        help.start(binPath(QStringLiteral("uvc-capture")), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(60000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(QString::fromUtf8(help.readAllStandardOutput()).contains(QStringLiteral("--kiosk")));
    }

    // Last: the catalogue stays installed for the rest of the process.
    void chineseCatalogue()
    {
        QVERIFY(stationview::loadTranslation(QStringLiteral("zh_CN")));
        QTemporaryDir dir;
        StationView view(writePlan(dir, serialPlan()));
        QCOMPARE(text(view, "statusWord"), QStringLiteral("就绪"));
        QCOMPARE(text(view, "statusDetail"), QStringLiteral("请连接下一台设备"));
        QCOMPARE(text(view, "counts"), QStringLiteral("设备 0   通过 0   失败 0   复测 0   直通率 -   良率 -"));
        QCOMPARE(stationview::stateWords(stationview::State::Stopped), QStringLiteral("已停止"));
        QCOMPARE(stationview::nextBoardWords(QStringLiteral("AB-120035")), QStringLiteral("下一块板：AB-120035"));

        // The plan's label in the view's language, where the plan gives one;
        // a refused scan says so with it.
        QTemporaryDir labelled;
        const QJsonObject scan{{"label", QJsonObject{{"en", "Board ID"}, {"zh_CN", "板号"}}}, {"pattern", "^[A-Z0-9-]{6,20}$"}};
        StationView scanning(writePlan(labelled, withKeys(serialPlan(), {{"scan", scan}})));
        scanning.show();
        QCOMPARE(text(scanning, "scanLabel"), QStringLiteral("板号："));
        ::scan(scanning, QStringLiteral("ab-12"));
        QVERIFY2(text(scanning, "banner").startsWith(QStringLiteral("ab-12 不是有效的板号\n")), qPrintable(text(scanning, "banner")));
        QVERIFY(!scanning.lineActive());
    }
};

QTEST_MAIN(TestStationView)
#include "test_station_view.moc"
