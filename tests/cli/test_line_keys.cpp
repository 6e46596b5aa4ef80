// The key pool as a line engineer keeps it, on an SQLite file and a private
// PostgreSQL server: keys import takes only the files its pattern names and
// reports every problem of a folder at once, importing nothing while one
// stands.
#include "line_stores.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using linestores::Line;

namespace {

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A key of the case's own, unlike the line's keys and every other one.
QByteArray newKey(int n)
{
    return QByteArray("new key ") + QByteArray::number(n) + QByteArray(300, char('a' + n));
}

QStringList strings(const QJsonValue &array)
{
    return array.toVariant().toStringList();
}

} // namespace

class TestLineKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
    }
    void cleanupTestCase() { m_pg.stop(); }

    void importFolder_data();
    void importFolder();
    void statusOnEachStore_data();
    void statusOnEachStore();
    void retiredKeysAreNeverGivenAgain_data();
    void retiredKeysAreNeverGivenAgain();
    void retireRefusals_data();
    void retireRefusals();

private:
    // A line on `kind` with two keys in its store, in a folder of the case.
    bool lineOn(const QString &kind, QString *why)
    {
        m_dir = std::make_unique<QTemporaryDir>();
        if (!m_dir->isValid() || !QDir(m_dir->path()).mkpath(QStringLiteral("line")))
            return (*why = QStringLiteral("no temporary folder")), false;
        m_line = std::make_unique<Line>();
        return m_line->setUp(kind, m_dir->filePath(QStringLiteral("line")), m_samples.path(), 2, &m_pg, why);
    }
    bool skipWithoutServer(const QString &kind) const
    {
        return kind == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty();
    }

    QTemporaryDir m_samples;
    PostgresCluster m_pg;
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Line> m_line;
    station::BoundKey m_claimed;
};

// Each folder as "name=what" files: what is `new N` (a key of its own),
// `line N` (the bytes of a key the store has, key-0N.bin), `empty`, `big`
// (one byte over the largest key file), `text`, or `sums` (sha256sum's
// lines of the folder's other files, as a vendor ships them).
void TestLineKeys::importFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("match");      // empty: the default
    QTest::addColumn<int>("imported");       // -1: refused, exit 2
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<QStringList>("problems"); // "kind name", in the folder's order
    for (const QString &kind : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const auto row = [&kind](const char *name) -> QTestData & { return QTest::newRow((kind + QStringLiteral(": ") + name).toUtf8()); };
        row("only .bin files are keys") << kind << QStringList{"a.bin=new 1", "b.bin=new 2", "notes.txt=text", "README=text"}
                                        << QString() << 2 << QStringList{"README", "notes.txt"} << QStringList();
        row("SHA256SUMS beside the keys") << kind << QStringList{"a.bin=new 1", "b.bin=new 2", "c.bin=new 3", "SHA256SUMS=sums"}
                                          << QString() << 3 << QStringList{"SHA256SUMS"} << QStringList();
        row("--match names other files") << kind << QStringList{"a.key=new 1", "b.key=new 2", "a.bin=new 3"} << "*.key" << 2
                                         << QStringList{"a.bin"} << QStringList();
        row("wrong sizes") << kind << QStringList{"a.bin=new 1", "big.bin=big", "empty.bin=empty"} << QString() << -1
                           << QStringList() << QStringList{"unusable big.bin", "unusable empty.bin"};
        row("two files of the same bytes") << kind << QStringList{"a.bin=new 1", "b.bin=new 1", "c.bin=new 2"} << QString()
                                           << -1 << QStringList() << QStringList{"duplicate b.bin"};
        row("one already in the store") << kind << QStringList{"a.bin=new 1", "old.bin=line 2"} << QString() << -1
                                        << QStringList() << QStringList{"in_store old.bin"};
        row("every problem at once") << kind
                                     << QStringList{"a.bin=new 1", "b.bin=new 1", "big.bin=big", "old.bin=line 1",
                                                    "z.bin=new 2", "SHA256SUMS=sums"}
                                     << QString() << -1 << QStringList{"SHA256SUMS"}
                                     << QStringList{"duplicate b.bin", "unusable big.bin", "in_store old.bin"};
    }
}

void TestLineKeys::importFolder()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, files);
    QFETCH(QString, match);
    QFETCH(int, imported);
    QFETCH(QStringList, skipped);
    QFETCH(QStringList, problems);
    if (skipWithoutServer(kind))
        QSKIP(qPrintable(m_pgUnavailable));
    QString why;
    QVERIFY2(lineOn(kind, &why), qPrintable(why));

    const QString folder = m_dir->filePath(QStringLiteral("batch"));
    std::map<QString, QString> shaOf; // file -> its SHA-256
    QByteArray sums;
    for (const QString &file : files) {
        const QString name = file.section(QLatin1Char('='), 0, 0);
        const QString what = file.section(QLatin1Char('='), 1);
        QByteArray bytes;
        if (what.startsWith(QLatin1String("new ")))
            bytes = newKey(what.mid(4).toInt());
        else if (what.startsWith(QLatin1String("line ")))
            bytes = m_line->key(what.mid(5).toInt());
        else if (what == QLatin1String("big"))
            bytes = QByteArray(64 * 1024 + 1, 'x');
        else if (what == QLatin1String("text"))
            bytes = "what the vendor says\n";
        else if (what == QLatin1String("sums"))
            bytes = sums;
        QVERIFY2(what == QLatin1String("empty") || !bytes.isEmpty(), qPrintable(file));
        QVERIFY(putFile(QDir(folder).filePath(name), bytes));
        shaOf[name] = sha256Of(bytes);
        sums += shaOf[name].toLatin1() + "  " + name.toUtf8() + '\n';
    }

    QStringList args{QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("import"), m_line->storeText(), folder};
    if (!match.isEmpty())
        args << QStringLiteral("--match") << match;
    const Run run = m_line->uvccap(args);
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(strings(doc.value(QStringLiteral("skipped"))), skipped);
    const linestores::KeyCounts counts = m_line->keyCounts();
    if (imported >= 0) {
        EXPECT_EXIT(run, 0);
        QCOMPARE(doc.value(QStringLiteral("imported")).toInt(-1), imported);
        QCOMPARE(counts.free, qint64(2 + imported));
        // The text says what it skipped too (again, now refused: its keys
        // are in the store).
        if (!skipped.isEmpty()) {
            const Run text = m_line->uvccap(args.mid(1));
            EXPECT_EXIT(text, 2);
            QVERIFY2(text.outLines().contains(QStringLiteral("skipped (not %1): %2")
                                                  .arg(match.isEmpty() ? QStringLiteral("*.bin") : match,
                                                       skipped.join(QStringLiteral(", ")))),
                     qPrintable(text.describe()));
        }
        return;
    }
    EXPECT_EXIT(run, 2);
    QCOMPARE(doc.value(QStringLiteral("imported")).toInt(-1), 0);
    QStringList found;
    for (const QJsonValue &value : doc.value(QStringLiteral("problems")).toArray()) {
        const QJsonObject problem = value.toObject();
        const QString name = problem.value(QStringLiteral("name")).toString();
        found << problem.value(QStringLiteral("kind")).toString() + QLatin1Char(' ') + name;
        // A key read is named by its name and the first 12 digits of its
        // SHA-256, wherever names repeat.
        if (problem.value(QStringLiteral("kind")).toString() != QLatin1String("unusable")) {
            const QString named = QStringLiteral("%1 (%2)").arg(name, shaOf[name].left(12));
            QVERIFY2(problem.value(QStringLiteral("text")).toString().startsWith(named), qPrintable(run.describe()));
            QCOMPARE(problem.value(QStringLiteral("sha256")).toString(), shaOf[name]);
        }
    }
    QCOMPARE(found, problems);
    // Each is in the text too, and nothing was imported.
    QCOMPARE(strings(doc.value(QStringLiteral("refused"))).size(), problems.size());
    QVERIFY2(doc.value(QStringLiteral("error")).toString().startsWith(QStringLiteral("no key was imported")),
             qPrintable(run.describe()));
    QCOMPARE(counts.free, qint64(2));
}

void TestLineKeys::statusOnEachStore_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("byPlan"); // named by its plan, not by its store text
    QTest::newRow("folder, by its plan") << "folder" << true;
    QTest::newRow("sqlite") << "sqlite" << false;
    QTest::newRow("sqlite, by its plan") << "sqlite" << true;
    QTest::newRow("postgresql") << "postgresql" << false;
}

// keys status counts the keys by state, lists the one claimed and never
// confirmed, and says how many serial numbers the prefix has left, on each
// store: two units given numbers, one key burned, one claimed.
void TestLineKeys::statusOnEachStore()
{
    QFETCH(QString, kind);
    QFETCH(bool, byPlan);
    if (skipWithoutServer(kind))
        QSKIP(qPrintable(m_pgUnavailable));
    QString why;
    QVERIFY2(lineOn(kind, &why), qPrintable(why));
    {
        station::StationPlan plan;
        std::unique_ptr<station::Store> store = m_line->open(&plan, &why);
        QVERIFY2(store, qPrintable(why));
        station::Failure failure;
        QStringList serials;
        std::vector<station::BoundKey> keys;
        for (int unit = 0; unit < 2; ++unit) {
            const std::optional<QString> serial = store->allocateSerial(*plan.serial, &failure);
            QVERIFY2(serial, qPrintable(failure.text));
            const std::optional<station::BoundKey> key = store->claimKey(*serial, QStringLiteral("pc-1"), &failure);
            QVERIFY2(key, qPrintable(failure.text));
            serials << *serial;
            keys.push_back(*key);
        }
        QVERIFY2(store->settleKey(keys[0], true, &failure), qPrintable(failure.text));
        m_claimed = keys[1];
    }

    const Run run = m_line->uvccap({QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("status"),
                                    byPlan ? m_line->planPath() : m_line->storeText()});
    EXPECT_EXIT(run, 0);
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(doc.value(QStringLiteral("keys")).toObject(),
             (QJsonObject{{"free", 0}, {"claimed", 1}, {"used", 1}, {"failed", 0}, {"scrapped", 0}, {"voided", 0}}));
    const QJsonArray claimed = doc.value(QStringLiteral("claimed")).toArray();
    QCOMPARE(claimed.size(), 1);
    QCOMPARE(claimed[0].toObject().value(QStringLiteral("serial")).toString(), QStringLiteral("ST40-00000002"));
    QCOMPARE(claimed[0].toObject().value(QStringLiteral("sha256")).toString(), m_claimed.sha256);
    QCOMPARE(doc.value(QStringLiteral("serials_left")).toArray(),
             (QJsonArray{QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"next", 3}, {"left", 99999997}}}));

    const Run text = m_line->uvccap({QStringLiteral("keys"), QStringLiteral("status"),
                                     byPlan ? m_line->planPath() : m_line->storeText()});
    EXPECT_EXIT(text, 0);
    QCOMPARE(text.outLines(),
             (QStringList{QStringLiteral("keys: 0 free, 1 claimed, 1 used, 0 failed (0 scrapped, 0 voided)"),
                          QStringLiteral("  claimed: %1 for ST40-00000002 by pc-1 at %2")
                              .arg(station::keyShownName(m_claimed.name, m_claimed.sha256), m_claimed.claimedAt),
                          QStringLiteral("serial numbers left for ST40-: 99999997 (8 digits, next 3)")}));
}

namespace {

// A station's store calls alone: a serial number and a key for each unit,
// until the pool is empty; every other unit's key burned, the others left
// claimed. What it claimed, as (serial, SHA-256).
class Claimer : public QThread {
public:
    explicit Claimer(const QString &planPath) : m_planPath(planPath) {}
    QList<QPair<QString, QString>> claimed;
    QString error;

protected:
    void run() override
    {
        const station::PlanReading reading = station::readStationPlan(m_planPath);
        station::Failure failure;
        std::unique_ptr<station::Store> store = station::openStore(reading.plan, &failure);
        if (!store) {
            error = failure.text;
            return;
        }
        for (int unit = 0; unit < 1000; ++unit) {
            const std::optional<QString> serial = store->allocateSerial(*reading.plan.serial, &failure);
            const std::optional<station::BoundKey> key =
                serial ? store->claimKey(*serial, QStringLiteral("pc"), &failure) : std::nullopt;
            if (!key && failure.kind == station::FailureKind::NoKeyLeft)
                return;
            if (!key && failure.kind == station::FailureKind::StoreBusy)
                continue;
            if (!key) {
                error = failure.text;
                return;
            }
            claimed << qMakePair(*serial, key->sha256);
            if (unit % 2 == 0 && !store->settleKey(*key, true, &failure)) {
                error = failure.text;
                return;
            }
            // A unit's pace, so that the voids meet claims on their way.
            QThread::msleep(20);
        }
        error = QStringLiteral("the pool never ran empty");
    }

private:
    QString m_planPath;
};

} // namespace

void TestLineKeys::retiredKeysAreNeverGivenAgain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

// Two stations claim keys while the pool is voided, key after key, by uvccap
// keys void; then every unit they took a key for is scrapped. A key
// is voided or claimed, never both; no key is given twice; and once
// scrapped or voided, no key comes back to the pool.
void TestLineKeys::retiredKeysAreNeverGivenAgain()
{
    QFETCH(QString, kind);
    if (skipWithoutServer(kind))
        QSKIP(qPrintable(m_pgUnavailable));
    constexpr int kKeys = 16;
    QString why;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("line")));
    m_line = std::make_unique<Line>();
    QVERIFY2(m_line->setUp(kind, m_dir->filePath(QStringLiteral("line")), m_samples.path(), kKeys, &m_pg, &why),
             qPrintable(why));

    Claimer first(m_line->planPath()), second(m_line->planPath());
    first.start();
    second.start();
    QSet<QString> voided;
    // From the last key on, while the stations claim from the first: the
    // two meet on some key in between.
    for (int n = kKeys; n >= 1; --n) {
        const QString sha256 = linestores::sha256Hex(m_line->key(n));
        const Run run = m_line->uvccap({QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("void"),
                                        m_line->storeText(), sha256, QStringLiteral("--why"), QStringLiteral("cracked")});
        if (run.exited(0))
            voided << sha256;
        else // claimed first, or the store busy: the key stays where it was
            QVERIFY2(run.exited(2) || run.exited(1), qPrintable(run.describe()));
    }
    QVERIFY(first.wait(120000) && second.wait(120000));
    QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
    QVERIFY2(second.error.isEmpty(), qPrintable(second.error));

    QSet<QString> claimedKeys;
    QStringList serials;
    for (const auto &claim : first.claimed + second.claimed) {
        QVERIFY2(!claimedKeys.contains(claim.second), qPrintable(claim.second + QStringLiteral(" given twice")));
        QVERIFY2(!voided.contains(claim.second), qPrintable(claim.second + QStringLiteral(" voided and claimed")));
        claimedKeys << claim.second;
        serials << claim.first;
    }
    QCOMPARE(claimedKeys.size() + voided.size(), kKeys);

    for (const QString &serial : qAsConst(serials)) {
        const Run run = m_line->uvccap({QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("scrap"),
                                        m_line->storeText(), serial, QStringLiteral("--why"), QStringLiteral("dropped at packing")});
        EXPECT_EXIT(run, 0);
        // With the reason and who: the OS user and the host.
        const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(doc.value(QStringLiteral("retired")).toString(), QStringLiteral("scrapped"));
        QCOMPARE(doc.value(QStringLiteral("why")).toString(), QStringLiteral("dropped at packing"));
        QVERIFY2(doc.value(QStringLiteral("by")).toString().endsWith(QLatin1Char('@') + QSysInfo::machineHostName()),
                 qPrintable(run.describe()));
        QCOMPARE(doc.value(QStringLiteral("key")).toObject().value(QStringLiteral("serial")).toString(), serial);
        // Scrapped once is scrapped: again is refused and changes nothing.
        EXPECT_EXIT(m_line->uvccap({QStringLiteral("keys"), QStringLiteral("scrap"), m_line->storeText(), serial,
                                    QStringLiteral("--why"), QStringLiteral("again")}),
                    2);
    }
    // Nothing comes back: a station finds the pool empty, and a scrapped
    // unit's serial number has no key to burn again.
    Claimer after(m_line->planPath());
    after.start();
    QVERIFY(after.wait(60000));
    QVERIFY2(after.error.isEmpty(), qPrintable(after.error));
    QCOMPARE(after.claimed.size(), 0);
    const Run status = m_line->uvccap({QStringLiteral("--json"), QStringLiteral("keys"), QStringLiteral("status"),
                                       m_line->storeText()});
    EXPECT_EXIT(status, 0);
    QCOMPARE(QJsonDocument::fromJson(status.out).object().value(QStringLiteral("keys")).toObject(),
             (QJsonObject{{"free", 0}, {"claimed", 0}, {"used", 0}, {"failed", kKeys},
                          {"scrapped", claimedKeys.size()}, {"voided", voided.size()}}));
    station::Failure failure;
    station::StationPlan plan;
    std::unique_ptr<station::Store> opened = m_line->open(&plan, &why);
    QVERIFY2(opened, qPrintable(why));
    const std::optional<station::SerialStatus> scrapped = opened->serialStatus(*plan.serial, serials.first(), &failure);
    QVERIFY2(scrapped && scrapped->key, qPrintable(failure.text));
    QCOMPARE(scrapped->key->state, station::KeyState::Failed);
}

void TestLineKeys::retireRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("command"); // after "keys"; STORE, KEY (the second key's SHA-256), SERIAL
    QTest::addColumn<QString>("error");
    for (const QString &kind : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const auto row = [&kind](const char *name) -> QTestData & { return QTest::newRow((kind + QStringLiteral(": ") + name).toUtf8()); };
        row("scrap without --why") << kind << QStringList{"scrap", "STORE", "SERIAL"} << "give the reason with --why TEXT";
        row("scrap with a blank --why") << kind << QStringList{"scrap", "STORE", "SERIAL", "--why", "  "}
                                        << "give the reason with --why TEXT";
        row("void without --why") << kind << QStringList{"void", "STORE", "KEY"} << "give the reason with --why TEXT";
        row("scrap of a serial with no key") << kind << QStringList{"scrap", "STORE", "ST40-00000099", "--why", "x"}
                                             << "is bound to ST40-00000099";
        row("void of no such key") << kind << QStringList{"void", "STORE", QString(64, QLatin1Char('0')), "--why", "x"}
                                   << "has no key of SHA-256 0000";
        row("void of no SHA-256") << kind << QStringList{"void", "STORE", "key-02.bin", "--why", "x"} << "is 64 hex digits";
        row("void of a claimed key") << kind << QStringList{"void", "STORE", "CLAIMED", "--why", "x"}
                                     << "is claimed for ST40-00000001, not free";
        row("scrap of a key voided") << kind << QStringList{"void+scrap", "STORE", "KEY", "--why", "x"}
                                     << "no key of the store";
    }
}

// Each refusal exits 2 with its reason and changes nothing: the keys are
// as they were.
void TestLineKeys::retireRefusals()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, command);
    QFETCH(QString, error);
    if (skipWithoutServer(kind))
        QSKIP(qPrintable(m_pgUnavailable));
    QString why;
    QVERIFY2(lineOn(kind, &why), qPrintable(why));
    // One unit holds a claim: ST40-00000001 and the first key given.
    QString claimed;
    {
        station::StationPlan plan;
        std::unique_ptr<station::Store> store = m_line->open(&plan, &why);
        QVERIFY2(store, qPrintable(why));
        station::Failure failure;
        const std::optional<QString> serial = store->allocateSerial(*plan.serial, &failure);
        QVERIFY2(serial, qPrintable(failure.text));
        const std::optional<station::BoundKey> key = store->claimKey(*serial, QStringLiteral("pc"), &failure);
        QVERIFY2(key, qPrintable(failure.text));
        claimed = key->sha256;
    }
    const QString other = claimed == linestores::sha256Hex(m_line->key(1)) ? linestores::sha256Hex(m_line->key(2))
                                                                          : linestores::sha256Hex(m_line->key(1));
    if (command[0] == QLatin1String("void+scrap")) {
        // A free key voided is bound to no unit: there is nothing to scrap by a serial number.
        EXPECT_EXIT(m_line->uvccap({"keys", "void", m_line->storeText(), other, "--why", "bad"}), 0);
        command = QStringList{"scrap", "STORE", "ST40-00000002", "--why", "x"};
    }
    const linestores::KeyCounts before = m_line->keyCounts();
    QStringList args{QStringLiteral("keys")};
    for (const QString &word : qAsConst(command))
        args << (word == QLatin1String("STORE")     ? m_line->storeText()
                 : word == QLatin1String("KEY")     ? other
                 : word == QLatin1String("CLAIMED") ? claimed
                 : word == QLatin1String("SERIAL")  ? QStringLiteral("ST40-00000001")
                                                    : word);
    const Run run = m_line->uvccap(args);
    EXPECT_EXIT(run, 2);
    QVERIFY2(run.err.contains(error.toUtf8()) && run.err.contains("nothing was changed"), qPrintable(run.describe()));
    QCOMPARE(m_line->keyCounts().text(), before.text());
}

QTEST_GUILESS_MAIN(TestLineKeys)
#include "test_line_keys.moc"
