// One writer per device and no half update, end to end: every run is a
// uvccap process of its own on the test's simulated unit, through the real
// library binding. The device lock must be met by every session and survive
// the faults of its folder; SIGINT and SIGTERM must never cut a firmware
// write short, and must end any other moment at once with one document.
#include "unit_environment.h"
#include "file_fixtures.h"
#include "process_run.h"
#include "test_support.h"

#include "core/device/device_lock.h"
#include "core/device/models.h"
#include "simulator/sim_control.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <signal.h>

namespace {

Run runUvccap(const QStringList &args, const QProcessEnvironment &env)
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, env);
}

// The one JSON document of a --json run, with the fields every run has;
// empty `why` when stdout is exactly that.
QJsonObject documentOf(const Run &run, QString *why)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *why = QStringLiteral("stdout is not one JSON object (%1)\n%2").arg(error.errorString(), run.describe());
        return {};
    }
    const QJsonObject object = document.object();
    const bool ok = run.exited(0);
    if (object.value(QStringLiteral("ok")) != QJsonValue(ok) ||
        object.value(QStringLiteral("exit_code")) != QJsonValue(run.exitCode) ||
        object.contains(QStringLiteral("error")) == ok || !object.value(QStringLiteral("command")).isString())
        *why = QStringLiteral("the document's ok, exit_code, error or command do not fit the run\n") + run.describe();
    return object;
}

#define DOCUMENT_OF(object, run)                                                                                       \
    QJsonObject object;                                                                                                \
    do {                                                                                                               \
        QString why_;                                                                                                  \
        object = documentOf(run, &why_);                                                                               \
        QVERIFY2(why_.isEmpty(), qPrintable(why_));                                                                    \
    } while (false)
#define WAIT_FOR_ERR(background, text)                                                                                 \
    QVERIFY2((background).waitForErr(text), qPrintable(QStringLiteral("no \"%1\" on stderr: %2")                      \
                                                           .arg(QLatin1String(text), (background).describe())))

// The unit's state file is this process's for the scope, so the test can set
// what the command line cannot (a latency of its own), then the suite's again.
class UnitState {
public:
    explicit UnitState(const QString &path)
        : m_previous(qgetenv("UVCCAP_SIM_STATE")), m_hadPrevious(qEnvironmentVariableIsSet("UVCCAP_SIM_STATE"))
    {
        qputenv("UVCCAP_SIM_STATE", QFile::encodeName(path));
        sim::reloadState();
    }
    ~UnitState()
    {
        if (m_hadPrevious)
            qputenv("UVCCAP_SIM_STATE", m_previous);
        else
            qunsetenv("UVCCAP_SIM_STATE");
        sim::reloadState();
    }
    UnitState(const UnitState &) = delete;
    UnitState &operator=(const UnitState &) = delete;

private:
    QByteArray m_previous;
    bool m_hadPrevious;
};

// What goes to Qt's message handler in one logging category while it lives.
class CategoryCapture {
public:
    explicit CategoryCapture(const char *category)
    {
        s_category = category;
        s_lines.clear();
        m_previous = qInstallMessageHandler(collect);
    }
    ~CategoryCapture() { qInstallMessageHandler(m_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void collect(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, s_category) == 0)
            s_lines << message;
    }
    static inline const char *s_category = nullptr;
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

const device::Model &lx40()
{
    return device::models().front();
}

QString lockFileName()
{
    return QStringLiteral("uvccap-%1-%2.lock").arg(device::idText(lx40().vendorId), device::idText(lx40().productId));
}

QString signalName(int number)
{
    return number == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
}

} // namespace

class TestGuardLock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lockFaults_data();
    void lockFaults();
    void windowWhereNoLockCanBeMade();

    void signalsAroundAFirmwareWrite_data();
    void signalsAroundAFirmwareWrite();
    void stationFinishesItsUnitOnSigterm_data();
    void stationFinishesItsUnitOnSigterm();

private:
    QProcessEnvironment environment(const QString &latency = QStringLiteral("zero")) const
    {
        return unitEnvironment(m_unit->path(), latency);
    }
    QString unitFile(const QString &name) const { return m_unit->filePath(name); }
    QString sample(const QString &name) const { return m_samples.filePath(name); }
    // The first 4 KiB of the v1.3 image, version byte included: four blocks
    // keep a realistic update to a couple of seconds.
    QString shortMcuImage() const;
    // The unit as the next process finds it, read at zero latency.
    QJsonObject identity() const;

    QTemporaryDir m_samples;
    std::unique_ptr<QTemporaryDir> m_unit; // state file, runtime and lock folder, files
};

void TestGuardLock::initTestCase()
{
    QString why;
    QVERIFY2(makeSamples(m_samples, &why), qPrintable(why));
}

void TestGuardLock::init()
{
    // A fresh unit, and a runtime folder and lock folder of its own ("run").
    m_unit = std::make_unique<QTemporaryDir>();
    QVERIFY(makeUnitFolder(*m_unit, {QStringLiteral("other-run")}));
}

void TestGuardLock::cleanup()
{
    m_unit.reset();
}

QString TestGuardLock::shortMcuImage() const
{
    const QString path = unitFile(QStringLiteral("mcu_32_v1.3_4k.bin"));
    QFile file(path);
    const QByteArray image = contents(sample(QStringLiteral("mcu_32_v1.3.bin"))).left(4096);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QJsonObject TestGuardLock::identity() const
{
    const Run info = runUvccap({QStringLiteral("--json"), QStringLiteral("info")}, environment());
    return QJsonDocument::fromJson(info.out).object().value(QStringLiteral("identity")).toObject();
}

// ---- The device lock ----------------------------------------------------------------

void TestGuardLock::lockFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("runtime"); // the second run's XDG_RUNTIME_DIR: own, other or none
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("error"); // parts of the error; "%holder" and "%lockfile" are filled in

    const QStringList none;
    const QStringList noLock{QStringLiteral("--no-lock")};
    const QStringList busy{QStringLiteral("is busy: in use by %holder")};
    QTest::newRow("held by a run of another session") << "held" << "other" << none << 5 << busy;
    QTest::newRow("held by a run, the next with no session") << "held" << "none" << none << 5 << busy;
    QTest::newRow("held: --no-lock does not pass it") << "held" << "other" << noLock << 5 << busy;
    QTest::newRow("empty lock file of a killed run") << "empty lock file" << "own" << none << 0 << QStringList();
    QTest::newRow("no session at all") << "" << "none" << none << 0 << QStringList();
    QTest::newRow("lock folder is a plain file")
        << "folder is a file" << "own" << none << 5
        << QStringList{"cannot lock device", "UVCCAP_LOCK_DIR names", "files/plain", "--no-lock"};
    QTest::newRow("lock folder refuses new files")
        << "sealed folder" << "own" << none << 5 << QStringList{"cannot lock device", "%lockfile", "--no-lock"};
    QTest::newRow("lock folder is a plain file, --no-lock") << "folder is a file" << "own" << noLock << 0 << QStringList();
    QTest::newRow("lock folder refuses new files, --no-lock") << "sealed folder" << "own" << noLock << 0 << QStringList();
}

void TestGuardLock::lockFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, runtime);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QStringList, error);

    QProcessEnvironment env = environment();
    const QString lockFile = unitFile(QStringLiteral("run/") + lockFileName());
    QVERIFY(QDir(m_unit->path()).mkdir(QStringLiteral("files")));
    const QString plain = unitFile(QStringLiteral("files/plain"));
    QVERIFY(QFile(plain).open(QIODevice::WriteOnly));
    SealedFolder sealed(unitFile(QStringLiteral("run")));

    // A long update at the realistic pace holds the device while the second
    // run tries another image.
    std::unique_ptr<Background> holder;
    QString holderName;
    if (fault == QLatin1String("held")) {
        holder = std::make_unique<Background>(binPath(QStringLiteral("uvccap")),
                                              QStringList{QStringLiteral("mcu-update"), shortMcuImage()},
                                              environment(QStringLiteral("realistic")));
        WAIT_FOR_ERR(*holder, "Update Count");
        holderName = QStringLiteral("uvccap (pid %1)").arg(holder->pid());
    } else if (fault == QLatin1String("empty lock file")) {
        QVERIFY(QFile(lockFile).open(QIODevice::WriteOnly));
    } else if (fault == QLatin1String("folder is a file")) {
        env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), plain);
    } else if (fault == QLatin1String("sealed folder")) {
        if (!sealed.seal())
            QSKIP("this system cannot make a folder refuse new files");
    }
    if (runtime == QLatin1String("other"))
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), unitFile(QStringLiteral("other-run")));
    else if (runtime == QLatin1String("none"))
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));

    const QStringList args = QStringList{QStringLiteral("--json"), QStringLiteral("--quiet")} + options +
                             QStringList{QStringLiteral("mcu-update"), sample(QStringLiteral("mcu_32_v2.0.bin"))};
    const Run run = runUvccap(args, env);
    EXPECT_EXIT(run, code);
    DOCUMENT_OF(document, run);
    // Nothing on stderr: no diagnostic of Qt's about a missing session, and
    // under --json the reason is in the document.
    QVERIFY2(run.err.isEmpty(), qPrintable(run.describe()));
    const QString said = document.value(QStringLiteral("error")).toString();
    for (QString part : error) {
        part.replace(QStringLiteral("%holder"), holderName).replace(QStringLiteral("%lockfile"), lockFile);
        QVERIFY2(said.contains(part), qPrintable(QStringLiteral("\"%1\" not in the error\n%2").arg(part, run.describe())));
    }
    // A run that went on without a lock left no file where none could be made.
    if (fault == QLatin1String("sealed folder"))
        QVERIFY(!QFile::exists(lockFile));
    sealed.unseal();

    if (holder) {
        // The holder's update went through untouched: the unit runs its image,
        // not the refused one.
        const Run held = holder->finish();
        EXPECT_EXIT(held, 0);
        QCOMPARE(identity().value(QStringLiteral("main_version")).toString(), QStringLiteral("v1.3"));
        return;
    }
    QCOMPARE(identity().value(QStringLiteral("main_version")).toString(),
             code == 0 ? QStringLiteral("v2.0") : QStringLiteral("v1.0"));
}

void TestGuardLock::windowWhereNoLockCanBeMade()
{
    sim::setLatencies(sim::Latencies::zero());
    sim::reset();
    device::storedIds() = device::StoredIds{};
    QVERIFY(QDir(m_unit->path()).mkdir(QStringLiteral("files")));
    const QString plain = unitFile(QStringLiteral("files/plain"));
    QVERIFY(QFile(plain).open(QIODevice::WriteOnly));
    ScopedVariable lockFolder("UVCCAP_LOCK_DIR", plain);
    {
        CategoryCapture log("uvccap.lock");
        MainWindow window;
        QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton);
        QCOMPARE(widget<QLabel>(window, "LB_Message")->text(), QStringLiteral("Device busy...[fail]"));
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines()[0].contains(QStringLiteral("cannot lock device")) && log.lines()[0].contains(plain),
                 qPrintable(log.lines()[0]));
        // Refused before the device was touched.
        QCOMPARE(sim::counters().calls, std::uint64_t(0));
    }
    {
        // What the window's --no-lock sets.
        device::allowRunningWithoutLock(true);
        MainWindow window;
        QTest::mouseClick(widget<QPushButton>(window, "BN_Connect"), Qt::LeftButton);
        device::allowRunningWithoutLock(false);
        QCOMPARE(widget<QLabel>(window, "LB_Message")->text(), QStringLiteral("Device Connected"));
    }
    device::storedIds() = device::StoredIds{};

    // Both programs offer the option in their help.
    for (const char *program : {"uvccap", "uvc-capture"}) {
        QProcess help;
        help.start(binPath(QLatin1String(program)), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(30000));
        QVERIFY2(help.readAllStandardOutput().contains("--no-lock"), program);
    }
}

// ---- Signals --------------------------------------------------------------------------

void TestGuardLock::signalsAroundAFirmwareWrite_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("moment"); // write, connect (a slow one) or identify (before the MCU's reset)
    QTest::addColumn<QList<int>>("signalsSent");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("code");

    const QList<int> interrupt{SIGINT};
    const QList<int> terminate{SIGTERM};
    QTest::newRow("SIGINT during an MCU write") << "mcu-update" << "write" << interrupt << true << 0;
    QTest::newRow("SIGTERM during an MCU write") << "mcu-update" << "write" << terminate << true << 0;
    QTest::newRow("SIGINT, SIGTERM during an MCU write")
        << "mcu-update" << "write" << QList<int>{SIGINT, SIGTERM} << true << 0;
    QTest::newRow("SIGINT during an MCU write, human output") << "mcu-update" << "write" << interrupt << false << 0;
    QTest::newRow("SIGINT during a capture burn") << "capture-burn" << "write" << interrupt << true << 0;
    QTest::newRow("SIGTERM during a capture burn") << "capture-burn" << "write" << terminate << true << 0;
    QTest::newRow("SIGINT, SIGINT during a capture burn, human output")
        << "capture-burn" << "write" << QList<int>{SIGINT, SIGINT} << false << 0;

    QTest::newRow("SIGINT during the connect of an MCU update") << "mcu-update" << "connect" << interrupt << true << 130;
    QTest::newRow("SIGTERM during the connect of an MCU update") << "mcu-update" << "connect" << terminate << true << 143;
    QTest::newRow("SIGTERM during the connect of a capture burn")
        << "capture-burn" << "connect" << terminate << true << 143;
    QTest::newRow("SIGINT during the connect of a capture burn, human output")
        << "capture-burn" << "connect" << interrupt << false << 130;
    QTest::newRow("SIGINT before the MCU's reset") << "mcu-update" << "identify" << interrupt << true << 130;
    QTest::newRow("SIGTERM before the MCU's reset, human output")
        << "mcu-update" << "identify" << terminate << false << 143;
}

void TestGuardLock::signalsAroundAFirmwareWrite()
{
    QFETCH(QString, command);
    QFETCH(QString, moment);
    QFETCH(QList<int>, signalsSent);
    QFETCH(bool, json);
    QFETCH(int, code);
    const bool mcu = command == QLatin1String("mcu-update");

    QProcessEnvironment env = environment(QStringLiteral("realistic"));
    if (moment != QLatin1String("write")) {
        // Realistic but for one slow step, written into the unit's state file
        // (which the run reads, with no latency override of its own).
        sim::Latencies slow = sim::Latencies::realistic();
        if (moment == QLatin1String("connect"))
            slow.sdkCall = std::chrono::milliseconds(1500);
        else
            slow.channelTransaction = std::chrono::milliseconds(1000);
        UnitState state(unitFile(QStringLiteral("sim.state")));
        sim::setLatencies(slow);
        QCOMPARE(QString::fromStdString(sim::stateWriteError()), QString());
        env.remove(QStringLiteral("UVCCAP_SIM_LATENCY"));
    }

    const QString image = mcu ? shortMcuImage() : sample(QStringLiteral("capture_LX-40_V1.03.0001.img"));
    QStringList args;
    if (json)
        args << QStringLiteral("--json");
    args << command << image;
    Background run(binPath(QStringLiteral("uvccap")), args, env);

    // Each moment waits for what shows it has come, never for a time.
    const QByteArray first = mcu ? "Update Count" : "10%";
    const QByteArray next = mcu ? "Update 0%..." : "20%";
    if (moment == QLatin1String("write")) {
        WAIT_FOR_ERR(run, first);
    } else if (moment == QLatin1String("identify")) {
        // Said before the MCU's family is read, which comes before its reset.
        WAIT_FOR_ERR(run, "Start...");
    } else {
        // The lock is taken just before the connect, and names the run.
        const QString lockFile = unitFile(QStringLiteral("run/") + lockFileName());
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(lockFile) || !contents(lockFile).startsWith(QByteArray::number(run.pid()) + '\n')) {
            QVERIFY2(run.running() && clock.elapsed() < 60000, qPrintable(run.describe()));
            QTest::qWait(5);
        }
    }
    for (int i = 0; i < signalsSent.size(); ++i) {
        if (i > 0)
            WAIT_FOR_ERR(run, next);
        run.signal(signalsSent[i]);
    }
    const Run ended = run.finish();
    EXPECT_EXIT(ended, code);

    const QString who = QStringLiteral("uvccap %1: ").arg(command);
    const QString goesOn = who + signalName(signalsSent[0]) + QStringLiteral(" received: the firmware write goes on to its end");
    if (code == 0) {
        QVERIFY2(ended.err.contains(goesOn.toUtf8()), qPrintable(ended.describe()));
        if (signalsSent.size() > 1)
            QVERIFY2(ended.err.contains((who + signalName(signalsSent[1]) +
                                         QStringLiteral(" received again: the firmware write still goes on to its end"))
                                            .toUtf8()),
                     qPrintable(ended.describe()));
        if (json) {
            DOCUMENT_OF(document, ended);
            QCOMPARE(document.value(QStringLiteral("version_after")).toString(),
                     mcu ? QStringLiteral("v1.3") : QStringLiteral("V1.03.0001"));
            if (mcu)
                QCOMPARE(document.value(QStringLiteral("in_boot_loader")), QJsonValue(false));
        } else {
            const QStringList out = lines(ended.out);
            QVERIFY2(out.contains(mcu ? QStringLiteral("Main firmware: v1.0 -> v1.3")
                                      : QStringLiteral("Capture firmware: V1.02.0007 -> V1.03.0001")),
                     qPrintable(ended.describe()));
        }
    } else {
        QVERIFY2(!ended.err.contains("goes on to its end"), qPrintable(ended.describe()));
        if (json) {
            DOCUMENT_OF(document, ended);
            QCOMPARE(document.value(QStringLiteral("error")).toString(), QStringLiteral("interrupted"));
            QCOMPARE(document.value(QStringLiteral("command")).toString(), command);
        } else {
            QVERIFY2(ended.out.isEmpty(), qPrintable(ended.describe()));
            QVERIFY2(lines(ended.err).contains(who + QStringLiteral("interrupted")), qPrintable(ended.describe()));
        }
    }

    // The next run finds the device free, and the MCU running its application:
    // the new one after a write, the old one where nothing was written.
    const QJsonObject unit = identity();
    QCOMPARE(unit.value(QStringLiteral("main_version")).toString(),
             mcu && code == 0 ? QStringLiteral("v1.3") : QStringLiteral("v1.0"));
    QCOMPARE(unit.value(QStringLiteral("capture_version")).toString(),
             !mcu && code == 0 ? QStringLiteral("V1.03.0001") : QStringLiteral("V1.02.0007"));
}

void TestGuardLock::stationFinishesItsUnitOnSigterm_data()
{
    QTest::addColumn<QString>("moment"); // the step line or the wait that the signal comes after
    QTest::addColumn<bool>("loop");
    QTest::newRow("during the unit's MCU update") << "  connect  " << false;
    QTest::newRow("while waiting for the next unit") << "Waiting for the unit to be taken away" << true;
}

void TestGuardLock::stationFinishesItsUnitOnSigterm()
{
    QFETCH(QString, moment);
    QFETCH(bool, loop);
    const QString plan = unitFile(QStringLiteral("plan.json"));
    QFile planFile(plan);
    QVERIFY(planFile.open(QIODevice::WriteOnly));
    planFile.write(QJsonDocument(QJsonObject{{"model", "LX-40"},
                                             {"mcu_image", QFileInfo(shortMcuImage()).fileName()},
                                             {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.02.0007"}}},
                                             {"log", "record.jsonl"}})
                       .toJson());
    planFile.close();
    QStringList args{QStringLiteral("station")};
    if (loop)
        args << QStringLiteral("--loop");
    Background station(binPath(QStringLiteral("uvccap")), args << plan, environment(QStringLiteral("realistic")));
    QVERIFY2(station.waitForErr(moment), qPrintable(station.describe()));
    station.signal(SIGTERM);
    const Run ended = station.finish();
    EXPECT_EXIT(ended, 0);
    QVERIFY2(ended.err.contains("uvccap station: SIGTERM: this unit is finished first, then the station stops"),
             qPrintable(ended.describe()));
    QVERIFY2(lines(ended.out).contains(QStringLiteral("Unit 1: PASS, serial LX40-00012345")), qPrintable(ended.describe()));
    QCOMPARE(lines(contents(unitFile(QStringLiteral("record.jsonl")))).size(), 1);
    QCOMPARE(identity().value(QStringLiteral("main_version")).toString(), QStringLiteral("v1.3"));
}

QTEST_MAIN(TestGuardLock)
#include "test_guard_lock.moc"
