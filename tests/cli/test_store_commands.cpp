// uvccap's store commands end to end: store init, keys import, keys status and
// station report run as processes on a real SQLite file, and what the store
// holds afterwards read back through the store itself.
#include "core/station/sql_store.h"

#include "file_fixtures.h"
#include "process_run.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// uvccap run to its end in `workingDirectory` (where the relative store and
// key paths of the cases point).
Run uvccap(const QStringList &args, const QString &workingDirectory)
{
    RunOptions options;
    options.workingDirectory = workingDirectory;
    options.timeoutMs = 60000;
    return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment(), QByteArray(),
                      options);
}

// Output that is not a JSON object gives an empty object here, not a crash. A case then fails at
// the first value it compares, and booksCommandsTakeNoDevice() uses isEmpty() to ask whether there
// was a document at all.
QJsonObject document(const Run &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

// The same n gives the same bytes, and so the same SHA-256; another n differs at least in its
// number. keyBytes(1), for example, is "key 1" and 300 times 'l', 305 bytes in all. The import
// cases build their equal keys on this.
QByteArray keyBytes(int n)
{
    return QByteArray("key ") + QByteArray::number(n) + QByteArray(300, char('k' + n % 10));
}

// A unit's record as JSON, in the form that station::UnitRecord::fromJson() takes in
// statusAndReport(). The one step is the same for passed and failed units; "failed_step" is put in
// only when a step is named, so a passing record has no such field.
QJsonObject unitRecord(const QString &time, const QString &host, const QString &serial, bool passed, double ms,
                       const QString &failedStep = QString())
{
    QJsonObject record{{"time", time}, {"host", host}, {"serial", serial}, {"result", passed ? "PASS" : "FAIL"},
                       {"duration_ms", ms},
                       {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 5.0}}}}};
    if (!failedStep.isEmpty())
        record.insert(QStringLiteral("failed_step"), failedStep);
    return record;
}

} // namespace

// Each case works in a folder of its own, made by init(), on the store line.db inside it. The
// commands run as processes, while the test itself opens the same file through station::SqlStore,
// either to fill it with what no command here makes (serials, claims, unit runs) or to count the
// keys afterwards. Expected figures are written out by hand, so a change to the fixture rows means
// working them out again.
class TestStoreCommands : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // The absolute form of the store. Cases that give a command the relative sqlite:line.db run it
    // in m_dir, so both texts mean one file, and the commands are expected to name it in this
    // absolute form.
    QString storeText() const { return QStringLiteral("sqlite:") + path(QStringLiteral("line.db")); }

    // Opens the store for this one question and closes it on return, so the test keeps no
    // connection while the next process runs. A store that does not open gives nullopt, and the
    // reason in `error` is dropped.
    std::optional<station::KeyCounts> counts()
    {
        station::Failure error;
        std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(storeText(), false, &error);
        return store ? store->keyCounts(&error) : std::nullopt;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Every command but init refuses a store nobody made (and makes none),
    // or one without the schema: exit 2, the reason, nothing written.
    void refusedWithoutSchema_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("emptyFile"); // an SQLite file that exists without the schema
        QTest::addColumn<QString>("reason");
        // Two rows for each command, six in all: once with no file and once with an empty one. A
        // new command that needs a store with a schema is covered by adding it to this list.
        const QList<QStringList> commands{{"keys", "status"}, {"keys", "import"}, {"station", "report"}};
        for (const QStringList &command : commands) {
            const QByteArray name = command.join(QLatin1Char(' ')).toLatin1();
            QTest::newRow(name + " missing") << command << false << QStringLiteral("does not exist (uvccap store init makes it)");
            QTest::newRow(name + " no schema") << command << true << QStringLiteral("has no schema yet");
        }
    }
    void refusedWithoutSchema()
    {
        QFETCH(QStringList, command);
        QFETCH(bool, emptyFile);
        QFETCH(QString, reason);
        // The key file is there for all the commands, though only the import reads it: with a good
        // key at hand, the refusal can only be about the store.
        QVERIFY(putFile(path(QStringLiteral("keys/a.bin")), keyBytes(1)));
        if (emptyFile)
            QVERIFY(putFile(path(QStringLiteral("line.db")), QByteArray()));
        QStringList args = command;
        args << QStringLiteral("sqlite:line.db");
        // The import alone takes a second argument, the folder of the keys, relative to the
        // working directory like the store.
        if (command[1] == QLatin1String("import"))
            args << QStringLiteral("keys");
        const Run run = uvccap(args, m_dir->path());
        EXPECT_EXIT(run, 2);
        QVERIFY2(run.err.contains(reason.toUtf8()), qPrintable(run.describe()));
        // The command was given sqlite:line.db, yet the message must hold the full path.
        QVERIFY2(run.err.contains(storeText().toUtf8()), qPrintable(run.describe()));
        // SQLite makes a missing file when it is opened for writing in the usual way, so a refused
        // command could easily leave a new line.db behind. The file must be there after the run
        // just when the row put it there.
        QCOMPARE(QFileInfo::exists(path(QStringLiteral("line.db"))), emptyFile);
        // Still zero bytes: a schema, or even a single table, would have given the file its first
        // page.
        if (emptyFile)
            QCOMPARE(QFileInfo(path(QStringLiteral("line.db"))).size(), 0);
    }

    // Each kind of store failure has its exit code, whatever its wording: what
    // the user must make or migrate is usage (2), a store that cannot be
    // reached is a failure (1).
    void exitCodeByKindOfFailure_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing" << 2 << "does not exist";
        QTest::newRow("no schema") << "empty" << 2 << "has no schema yet";
        QTest::newRow("another schema version") << "version" << 2 << "has schema version 99";
        QTest::newRow("a server that does not answer") << "unreachable" << 1 << "cannot reach the store";
    }
    void exitCodeByKindOfFailure()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QString, reason);
        // "missing" has no branch below: the store text is used as it is, and no file is made for
        // it.
        QString store = storeText();
        if (situation == QLatin1String("empty")) {
            // SQLite takes a file of zero bytes as a valid database without tables, so this one
            // opens and lacks only the schema.
            QVERIFY(putFile(path(QStringLiteral("line.db")), QByteArray()));
        } else if (situation == QLatin1String("version")) {
            // The store is made by the command first, since the UPDATE below needs a
            // schema_version table with its row.
            EXPECT_EXIT(uvccap({"store", "init", storeText()}, m_dir->path()), 0);
            {
                // The handle and the query live in a block of their own, because removeDatabase()
                // must run after the last copy of the connection is gone; otherwise Qt warns that
                // it is still in use. Closing also lets go of the file before the command opens
                // it.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("edit"));
                db.setDatabaseName(path(QStringLiteral("line.db")));
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("UPDATE schema_version SET version = 99")));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("edit"));
        } else if (situation == QLatin1String("unreachable")) {
            // Port 1 on the loopback: nothing listens there.
            store = QStringLiteral("postgresql://station@127.0.0.1:1/line?connect_timeout=5");
        }
        const Run run = uvccap({"keys", "status", store}, m_dir->path());
        EXPECT_EXIT(run, code);
        QVERIFY2(run.err.contains(reason.toUtf8()), qPrintable(run.describe()));
    }

    // init makes the schema in a file relative to the current folder; again
    // it changes nothing and says so; a store text of neither kind is usage.
    void initTwice()
    {
        const Run first = uvccap({"store", "init", "sqlite:line.db", "--json"}, m_dir->path());
        EXPECT_EXIT(first, 0);
        QCOMPARE(document(first).value("created").toBool(), true);
        // Given as a relative path, reported as an absolute one.
        QCOMPARE(document(first).value("store").toString(), storeText());
        QVERIFY(QFileInfo(path(QStringLiteral("line.db"))).size() > 0);

        // One key goes in between the two inits. That the second init keeps the store's contents
        // is then seen in the count, which must still be 1, and not just in its message.
        QVERIFY(putFile(path(QStringLiteral("keys/a.bin")), keyBytes(1)));
        EXPECT_EXIT(uvccap({"keys", "import", storeText(), "keys"}, m_dir->path()), 0);
        const Run again = uvccap({"store", "init", storeText()}, m_dir->path());
        EXPECT_EXIT(again, 0);
        QVERIFY2(again.out.contains("nothing changed"), qPrintable(again.describe()));
        QCOMPARE(counts()->free, 1);

        const Run wrong = uvccap({"store", "init", "mysql://db/line"}, m_dir->path());
        EXPECT_EXIT(wrong, 2);
        QVERIFY2(wrong.err.contains("neither sqlite:PATH nor a postgresql:// URI"), qPrintable(wrong.describe()));
        // A password inside the URI is refused as usage. The message must point to PGPASSWORD and
        // must not repeat the password, since error output often ends up in logs.
        const Run password = uvccap({"store", "init", "postgresql://op:s3cret@db/line"}, m_dir->path());
        EXPECT_EXIT(password, 2);
        QVERIFY2(password.err.contains("PGPASSWORD") && !password.err.contains("s3cret"), qPrintable(password.describe()));
    }

    // One bad file refuses the whole folder: the store keeps exactly what it
    // had, and every refused file is named.
    void importRefusedWhole_data()
    {
        // Each row adds one bad file to a folder that also holds a.bin and b.bin, both good. The
        // names begin with z- and so sort after the good ones: an import that stored file by file
        // in that order would have taken two keys before it met the bad one.
        QTest::addColumn<QString>("badName");
        QTest::addColumn<QByteArray>("badBytes");
        QTest::addColumn<QString>("listed");
        // A key by its name and the first 12 digits of its SHA-256 (%1).
        QTest::newRow("two equal files") << "z-copy.bin" << keyBytes(2) << "z-copy.bin (%1) is the same key as b.bin (%1)";
        // keyBytes(0) is also what the test imports first as old.bin, so the same key comes back
        // here under another name.
        QTest::newRow("already in the store") << "z-old.bin" << keyBytes(0)
                                              << "z-old.bin (%1) is already in the store as old.bin (free)";
        QTest::newRow("empty") << "z-empty.bin" << QByteArray() << "z-empty.bin is empty";
        // 64 * 1024 + 1 is 65537 bytes, one more than the limit of 65536 that the message names.
        QTest::newRow("oversize") << "z-big.bin" << QByteArray(64 * 1024 + 1, 'x')
                                  << "z-big.bin is 65537 bytes; an HDCP key file is at most 65536 bytes";
    }
    void importRefusedWhole()
    {
        QFETCH(QString, badName);
        QFETCH(QByteArray, badBytes);
        QFETCH(QString, listed);
        // arg() fills every %1 in the text at once. In the row of the two equal files both places
        // get the same digits, which is right because the bytes are the same. The hash is turned
        // into hex before it is cut, so 12 digits stand for its first 6 bytes. Rows without a
        // marker skip this, as Qt warns about an arg() with nothing to fill.
        if (listed.contains(QLatin1String("%1")))
            listed = listed.arg(QString::fromLatin1(QCryptographicHash::hash(badBytes, QCryptographicHash::Sha256).toHex().left(12)));
        EXPECT_EXIT(uvccap({"store", "init", storeText()}, m_dir->path()), 0);
        // A first import that succeeds leaves one free key, old.bin. It is what the row "already
        // in the store" runs into, and what the count at the end must still find in each row.
        QVERIFY(putFile(path(QStringLiteral("first/old.bin")), keyBytes(0)));
        EXPECT_EXIT(uvccap({"keys", "import", storeText(), path(QStringLiteral("first"))}, m_dir->path()), 0);

        QVERIFY(putFile(path(QStringLiteral("batch/a.bin")), keyBytes(1)));
        QVERIFY(putFile(path(QStringLiteral("batch/b.bin")), keyBytes(2)));
        QVERIFY(putFile(path(QStringLiteral("batch/") + badName), badBytes));
        const Run run = uvccap({"keys", "import", storeText(), "batch", "--json"}, m_dir->path());
        EXPECT_EXIT(run, 2);
        const QJsonObject doc = document(run);
        // The default of -1 tells a missing "imported" from a real 0.
        QCOMPARE(doc.value("imported").toInt(-1), 0);
        QVERIFY2(doc.value("error").toString().contains(QLatin1String("no key was imported")), qPrintable(run.describe()));
        // Exactly one entry: the two good files of the folder are not listed as refused, although
        // they were not imported either.
        QVERIFY2(doc.value("refused").toArray().size() == 1 && doc.value("refused")[0].toString().contains(listed),
                 qPrintable(run.describe()));
        const std::optional<station::KeyCounts> after = counts();
        QVERIFY(after);
        // Only old.bin from the first import; with the two good files of the batch it would be 3.
        QCOMPARE(after->free, 1);
    }

    // Status counts each state and names the claimed keys' units; the report
    // gives the line's and each station's figures, the keys and the serial
    // numbers given, as text, JSON and CSV, and from --since on.
    void statusAndReport()
    {
        EXPECT_EXIT(uvccap({"store", "init", storeText()}, m_dir->path()), 0);
        for (int i = 0; i < 4; ++i)
            QVERIFY(putFile(path(QStringLiteral("keys/k%1.bin").arg(i)), keyBytes(i)));
        EXPECT_EXIT(uvccap({"keys", "import", storeText(), "keys"}, m_dir->path()), 0);
        {
            // The block closes the store before the commands below open the same file from their
            // own processes.
            station::Failure error;
            std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(storeText(), false, &error);
            QVERIFY2(store, qPrintable(error.text));
            // Prefix LN and width 4 give LN0001, LN0002 and LN0003, which are the serial range the
            // report must show further down.
            station::SerialPlan plan;
            plan.prefix = QStringLiteral("LN");
            plan.width = 4;
            for (int i = 0; i < 3; ++i)
                QVERIFY2(store->allocateSerial(plan, &error), qPrintable(error.text));
            // One key is claimed and settled with `true`, which ends it as used; the next is
            // claimed and left so. Of the four imported that leaves 2 free, 1 claimed and 1 used.
            const std::optional<station::BoundKey> used = store->claimKey("LN0001", "pc-1", &error);
            QVERIFY2(used && store->settleKey(*used, true, &error), qPrintable(error.text));
            QVERIFY2(store->claimKey("LN0002", "pc-2", &error), qPrintable(error.text));
            // LN0001 fails at edid on pc-1 and passes its retest; LN0002
            // and LN0003 pass the first time.
            const QList<QJsonObject> records{
                unitRecord("2024-05-01T08:00:00.000Z", "pc-1", "LN0001", false, 1000, "edid"),
                unitRecord("2024-05-01T08:10:00.000Z", "pc-1", "LN0001", true, 3000),
                unitRecord("2024-05-01T08:20:00.000Z", "pc-2", "LN0002", true, 2000),
                unitRecord("2024-05-01T09:00:00.000Z", "pc-1", "LN0003", true, 4000),
            };
            for (const QJsonObject &record : records) {
                // fromJson() gives no record for JSON it cannot read and puts the reason in
                // `unreadable`, which is kept apart from the store's own `error`.
                QString unreadable;
                const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(record, &unreadable);
                QVERIFY2(unit, qPrintable(unreadable));
                QVERIFY2(store->recordUnit(*unit, &error), qPrintable(error.text));
            }
        }

        const Run status = uvccap({"keys", "status", storeText(), "--json"}, m_dir->path());
        EXPECT_EXIT(status, 0);
        const QJsonObject keys = document(status).value("keys").toObject();
        QCOMPARE(keys, (QJsonObject{{"free", 2}, {"claimed", 1}, {"used", 1}, {"failed", 0}, {"scrapped", 0}, {"voided", 0}}));
        const QJsonArray claimed = document(status).value("claimed").toArray();
        QCOMPARE(claimed.size(), 1);
        QCOMPARE(claimed[0].toObject().value("serial").toString(), QStringLiteral("LN0002"));
        QCOMPARE(claimed[0].toObject().value("host").toString(), QStringLiteral("pc-2"));
        // The same state as text: the claimed key must be shown with its serial and its PC, so
        // that someone can go and look for the unit.
        const Run statusText = uvccap({"keys", "status", storeText()}, m_dir->path());
        QVERIFY2(statusText.out.contains("2 free, 1 claimed, 1 used, 0 failed") && statusText.out.contains("LN0002") &&
                     statusText.out.contains("pc-2"),
                 qPrintable(statusText.describe()));

        const Run report = uvccap({"station", "report", storeText(), "--json"}, m_dir->path());
        EXPECT_EXIT(report, 0);
        const QJsonObject doc = document(report);
        // Three units, LN0001 in two runs; passed and failed count runs.
        QCOMPARE(doc.value("units").toInt(), 3);
        QCOMPARE(doc.value("runs").toInt(), 4);
        QCOMPARE(doc.value("retests").toInt(), 1);
        QCOMPARE(doc.value("passed").toInt(), 3);
        QCOMPARE(doc.value("failed").toInt(), 1);
        // LN0002 and LN0003 passed on their first run and LN0001 did not: 2 of 3, rounded to four
        // digits.
        QCOMPARE(doc.value("first_pass_yield").toDouble(), 0.6667);
        QCOMPARE(doc.value("failed_by_step").toObject(), (QJsonObject{{"edid", 1}}));
        // Over all four runs, the failed one included. Sorted they are 1000, 2000, 3000 and 4000
        // ms: half of four is the 2nd value, 2000, and 90 % of four, 3.6, goes up to the 4th,
        // 4000. Without the failed run the middle would be 3000.
        QCOMPARE(doc.value("cycle_ms").toObject(), (QJsonObject{{"p50", 2000}, {"p90", 4000}}));
        // Four runs in 10 s of the stations' busy time (not the hour from
        // 08:00:00 to 09:00:04 on the clock).
        QCOMPARE(doc.value("units_per_hour").toDouble(), 1440.0);
        QCOMPARE(doc.value("keys").toObject(), keys);
        QCOMPARE(doc.value("serial_ranges").toArray(),
                 (QJsonArray{QJsonObject{{"prefix", "LN"}, {"first", "LN0001"}, {"last", "LN0003"}, {"count", 3}}}));
        const QJsonArray stations = doc.value("stations").toArray();
        QCOMPARE(stations.size(), 2);
        const QJsonObject pc1 = stations[0].toObject();
        QCOMPARE(pc1.value("host").toString(), QStringLiteral("pc-1"));
        // pc-1 had LN0001 (failed, then passed) and LN0003 (passed at once): two units, one of
        // them good the first time, hence 0.5.
        QCOMPARE(pc1.value("units").toInt(), 2);
        QCOMPARE(pc1.value("first_pass_yield").toDouble(), 0.5);
        QCOMPARE(stations[1].toObject().value("failed_by_step").toObject(), QJsonObject());

        const Run csv = uvccap({"station", "report", storeText(), "--csv"}, m_dir->path());
        EXPECT_EXIT(csv, 0);
        // For pc-1 the three runs took 1000, 3000 and 4000 ms, 8 s together, and 3 / 8 * 3600 is
        // 1350 units per hour; pc-2 has one run of 2 s, which gives 1800. The last column is the
        // yield after retests: LN0001 passed in the end, so it is 1.0000 although first_pass_yield
        // is lower. The row (line) is worked out over all runs, not as a mean of the stations.
        QCOMPARE(lines(csv.out), (QStringList{
                                     "station,units,passed,failed,first_pass_yield,cycle_ms_p50,cycle_ms_p90,"
                                     "units_per_hour,failed_by_step,runs,retests,yield",
                                     "pc-1,2,2,1,0.5000,3000,4000,1350.0,edid:1,3,1,1.0000",
                                     "pc-2,1,1,0,1.0000,2000,2000,1800.0,,1,0,1.0000",
                                     "(line),3,3,1,0.6667,2000,4000,1440.0,edid:1,4,1,1.0000",
                                 }));

        // 08:05 lies between the failure of LN0001 at 08:00 and its retest at 08:10. The failed
        // run drops out, the retest stays, and so there are still three units but no failure.
        const Run since = uvccap({"station", "report", storeText(), "--since", "2024-05-01T08:05:00Z", "--json"},
                                 m_dir->path());
        EXPECT_EXIT(since, 0);
        QCOMPARE(document(since).value("units").toInt(), 3);
        QCOMPARE(document(since).value("failed").toInt(), 0);
        // A time that cannot be read is usage, and so is asking for two output forms at once in
        // the line after.
        EXPECT_EXIT(uvccap({"station", "report", storeText(), "--since", "yesterday"}, m_dir->path()), 2);
        EXPECT_EXIT(uvccap({"station", "report", storeText(), "--csv", "--json"}, m_dir->path()), 2);
    }

    // A command on the line's books takes no device: its help lists its own
    // options and exit codes and none of a device's, --model and --no-lock
    // are refused, and its JSON names no model.
    void booksCommandsTakeNoDevice_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QStringList>("options"); // as its help lists them
        QTest::addColumn<QStringList>("run");     // a run of it, in the case's folder
        const QString store = QStringLiteral("sqlite:line.db");
        // `books` holds what most of these commands list last. "--help," keeps its comma because
        // the test cuts each option line at the first blank, and the expected text has to match
        // that cut.
        const QStringList books{"--json", "--help,"};
        QTest::newRow("store init") << QStringList{"store", "init"} << (QStringList{"--plant", "--headquarters"} + books)
                                    << QStringList{"store", "init", store};
        QTest::newRow("store migrate") << QStringList{"store", "migrate"} << (QStringList{"--to", "--plant"} + books)
                                       << QStringList{"store", "migrate", store, "--plant", "line-a"};
        QTest::newRow("store publish") << QStringList{"store", "publish"} << books << QStringList{"store", "publish", store};
        QTest::newRow("store subscribe") << QStringList{"store", "subscribe"} << (QStringList{"--plant", "--from"} + books)
                                         << QStringList{"store", "subscribe", store, "--plant", "a", "--from",
                                                        "postgresql://uvccap_replica@plant-a/line"};
        QTest::newRow("store unsubscribe") << QStringList{"store", "unsubscribe"} << (QStringList{"--plant"} + books)
                                           << QStringList{"store", "unsubscribe", store, "--plant", "a"};
        QTest::newRow("store unlock") << QStringList{"store", "unlock"} << (QStringList{"--yes"} + books)
                                      << QStringList{"store", "unlock", "counter.txt"};
        QTest::newRow("keys import") << QStringList{"keys", "import"} << (QStringList{"--match"} + books)
                                     << QStringList{"keys", "import", store, "keys"};
        QTest::newRow("keys status") << QStringList{"keys", "status"} << books << QStringList{"keys", "status", store};
        QTest::newRow("keys scrap") << QStringList{"keys", "scrap"} << (QStringList{"--why"} + books)
                                    << QStringList{"keys", "scrap", store, "ST40-00000001", "--why", "dropped"};
        // The key is named by 64 hex digits, the length of a whole SHA-256, where `keys scrap`
        // above is given a serial number.
        QTest::newRow("keys void") << QStringList{"keys", "void"} << (QStringList{"--why"} + books)
                                   << QStringList{"keys", "void", store, QString(64, QLatin1Char('a')), "--why", "bad"};
        QTest::newRow("station report") << QStringList{"station", "report"} << (QStringList{"--plant", "--since", "--until", "--csv"} + books)
                                        << QStringList{"station", "report", store};
        // The one row without `books`: the help of the export lists no --json. The test still puts
        // --json in front of its run and expects a JSON document back.
        QTest::newRow("station export") << QStringList{"station", "export"}
                                        << QStringList{"--plant", "--format", "--since", "--until", "--help,"}
                                        << QStringList{"station", "export", store, "--format", "jsonl"};
        QTest::newRow("unit history") << QStringList{"unit", "history"} << books
                                      << QStringList{"unit", "history", store, "ST40-00000001"};
        QTest::newRow("station pin") << QStringList{"station", "pin"} << books
                                     << QStringList{"station", "pin", "no-plan.json"};
    }
    void booksCommandsTakeNoDevice()
    {
        QFETCH(QStringList, command);
        QFETCH(QStringList, options);
        QFETCH(QStringList, run);
        const Run help = uvccap(command + QStringList{"--help"}, m_dir->path());
        EXPECT_EXIT(help, 0);
        QStringList listed;
        bool inExitCodes = false;
        QStringList exitCodes;
        // One pass over the help collects two things: the first word of each line that begins with
        // two blanks and "--", and, after the heading "Exit codes:", the number that begins a
        // line.
        for (const QString &line : lines(help.out)) {
            if (line.startsWith(QLatin1String("  --")))
                listed << line.mid(2).section(QLatin1Char(' '), 0, 0);
            if (inExitCodes && QRegularExpression(QStringLiteral("^  [0-9]+ ")).match(line).hasMatch())
                exitCodes << line.mid(2).section(QLatin1Char(' '), 0, 0);
            // Set after the two checks, so the heading itself is never read as a code. Once set it
            // stays set to the end of the help.
            inExitCodes = inExitCodes || line == QLatin1String("Exit codes:");
        }
        // The lists must agree in order as well as in content, so an option added to a command, or
        // moved in its help, needs its row changed too.
        QCOMPARE(listed, options);
        for (const char *device : {"--model", "--no-lock", "MCU", "SDK", "EDID"})
            QVERIFY2(!help.out.contains(device), qPrintable(help.describe()));
        // Its own codes: never the device's 3, 4 or 6.
        QVERIFY2(exitCodes.contains(QLatin1String("0")) && exitCodes.contains(QLatin1String("2")), qPrintable(help.describe()));
        for (const char *code : {"3", "4", "6"})
            QVERIFY2(!exitCodes.contains(QLatin1String(code)), qPrintable(help.describe()));

        // Whether this run succeeds is left open, since the rows are not given a prepared store.
        // It has to end without a crash and print a JSON document that has no "model".
        const Run json = uvccap(QStringList{"--json"} + run, m_dir->path());
        QVERIFY2(!json.crashed, qPrintable(json.describe()));
        QVERIFY2(!document(json).isEmpty() && !document(json).contains(QStringLiteral("model")), qPrintable(json.describe()));
        // The device options go in front of the command, where a command that does use a device
        // could take them as well; they must be refused there by name, with exit 2.
        for (const QStringList &device : {QStringList{"--model", "LX-40"}, QStringList{"--no-lock"}}) {
            const Run refused = uvccap(QStringList{"--json"} + device + run, m_dir->path());
            EXPECT_EXIT(refused, 2);
            QVERIFY2(document(refused).value("error").toString().contains(device[0] + QStringLiteral(" does not apply here")),
                     qPrintable(refused.describe()));
        }
        // Nothing was made by the refused runs.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).contains(QStringLiteral("line.db")),
                 command == (QStringList{"store", "init"}));
    }
};

QTEST_GUILESS_MAIN(TestStoreCommands)
#include "test_store_commands.moc"
