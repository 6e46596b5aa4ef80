// `uvccap unit history` and `uvccap station export` on the three stores a
// line can have (a folder store's record file, SQLite, a private PostgreSQL
// server), over one small line: a unit that failed before its serial step,
// a unit that failed its measurements and passed its retest on another
// station with a new serial number, and a unit that passed at once.
#include "core/station/folder_store.h"
#include "core/station/plan.h"
#include "core/station/sql_store.h"

#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

namespace {

// Every command in these tests starts here, in a process of its own that gets this process's
// environment. The options matter only to exportToAFullDisk, which sends stdout elsewhere.
Run uvccap(const QStringList &args, const RunOptions &options = RunOptions())
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment(), QByteArray(),
                      options);
}

// The one key of the line: written to keys/k1.bin, hashed by keySha256() for the expected values,
// and searched for in the output by historyRunInFull. A run of 64 equal letters cannot turn up in
// a history by chance.
const QByteArray kKeyBytes(64, 'k');

// Lowercase hex, worked out from the constant and not asked of a store, so comparing with it also
// checks the hash the store kept.
QString keySha256()
{
    return QString::fromLatin1(QCryptographicHash::hash(kKeyBytes, QCryptographicHash::Sha256).toHex());
}

// Starts from the limits and adds the rest, so a limit not given is absent from the record, not
// null: vbus carries low and high, firmware only expected. A name, value or outcome in `limits`
// would be overwritten. Nothing here compares the value with its limits; the caller says whether
// it passed.
QJsonObject measured(const QString &name, const QJsonValue &value, bool passed, const QJsonObject &limits = {})
{
    QJsonObject m = limits;
    m.insert(QStringLiteral("name"), name);
    m.insert(QStringLiteral("value"), value);
    m.insert(QStringLiteral("outcome"), passed ? "pass" : "fail");
    return m;
}

// A run as a station records it.
QJsonObject stationRun(const QString &time, const QString &host, const QString &board, const QString &before,
                       const QString &serial, const QString &failedStep, const QJsonArray &measurements)
{
    // An empty failedStep means the run passed. Without a serial number the field is JSON null,
    // not an empty text. The steps hold "connect" alone, so a run that failed at "measure" names
    // that step in failed_step while its one listed step is done.
    QJsonObject record{{"time", time},
                       {"host", host},
                       {"station", host + "-st"},
                       {"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
                       {"result", failedStep.isEmpty() ? "PASS" : "FAIL"},
                       {"duration_ms", 1500.0},
                       {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", failedStep == "connect" ? "failed" : "done"},
                                                        {"duration_ms", 12.5}, {"text", "port 2, \"usb3\""}}}}};
    // The board is recorded as a scan labelled "board"; the history and the export give its value
    // back as a plain "board" field.
    if (!board.isEmpty())
        record.insert(QStringLiteral("scan"), QJsonObject{{"label", "board"}, {"value", board}});
    if (!before.isEmpty())
        record.insert(QStringLiteral("serial_before"), before);
    // The failure's kind follows from the step: "connect" gives no_unit and any other step
    // out_of_limits. It is nested here under "failure", while the history gives the kind itself as
    // that field's text.
    if (!failedStep.isEmpty()) {
        record.insert(QStringLiteral("failed_step"), failedStep);
        record.insert(QStringLiteral("error"), QStringLiteral("it failed"));
        record.insert(QStringLiteral("failure"),
                      QJsonObject{{"kind", failedStep == "connect" ? "no_unit" : "out_of_limits"}});
    }
    if (!measurements.isEmpty())
        record.insert(QStringLiteral("measurements"), measurements);
    return record;
}

// Of the line's vbus values, 5.6 lies above the range and 5.01 and 4.9 lie inside it. The pass
// flags in lineRuns() are written by hand to agree, so change the two together.
const QJsonObject kRange{{"low", 4.75}, {"high", 5.25}};

// The line, oldest first. The measurement "gain, \"dB\"" has no limits and a
// name CSV must quote.
const QJsonArray &lineRuns()
{
    // The start times are all different and ascending, because the tests use them to tell runs
    // apart and to check order. The second and third runs share BRD-1 and the serial_before
    // F-1001, which makes them one unit although the serial number changes. The expected values in
    // the tests repeat these numbers.
    static const QJsonArray runs{
        stationRun("2026-12-18T08:00:00.000Z", "pc-1", "BRD-9", "", "", "connect", {}),
        stationRun("2026-12-18T08:10:00.000Z", "pc-1", "BRD-1", "F-1001", "F-1001", "measure",
                   {measured("vbus", 5.6, false, kRange), measured("firmware", "v1.3", true, {{"expected", "v1.3"}}),
                    measured("gain, \"dB\"", 3.25, true)}),
        stationRun("2026-12-18T08:20:00.000Z", "pc-2", "BRD-1", "F-1001", "ST40-00000001", "",
                   {measured("vbus", 5.01, true, kRange), measured("firmware", "v1.3", true, {{"expected", "v1.3"}}),
                    measured("gain, \"dB\"", 3.5, true)}),
        stationRun("2026-12-18T08:30:00.000Z", "pc-1", "BRD-2", "F-1002", "ST40-00000002", "",
                   {measured("vbus", 4.9, true, kRange)}),
    };
    return runs;
}

QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> objects;
    // The newline that ends the output leaves an empty last piece, which is skipped. A line that
    // isn't a JSON object is not skipped: it becomes an empty object with no time, so the callers'
    // comparison of times fails on it.
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    return objects;
}

// RFC 4180 read back: records of fields, quoted fields with their quotes
// doubled and their line breaks kept.
QList<QStringList> csvRecords(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList fields;
    QString field;
    bool quoted = false;
    // One pass with a single state, inside or outside quotes; commas and line breaks end something
    // only outside. The header text "gain, ""dB""" shows the whole path: the first quote opens,
    // the comma is kept, each doubled quote gives one quote, and the last quote closes, leaving
    // gain, "dB".
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one, or the first of the pair
            // would end the field. The length check keeps the look ahead inside the text when a
            // quote is the last character.
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            fields << field;
            // Only CR LF ends a record. A lone LF outside quotes goes into the field, so output
            // with bare LF line ends would come back with too few records.
            field.clear();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            fields << field;
            records << fields;
            fields.clear();
            field.clear();
            ++i;
        } else {
            field += ch;
        }
    }
    // Records are added only at a CR LF, so a last row without one is missing from the result and
    // shows up in the caller's count.
    return records;
}

} // namespace

// The server is started once for the whole class, while init() gives each data row a new
// directory. Each test then builds its own line with lineStore() and reads it back through uvccap,
// so scrapping a key in one row changes nothing for another.
class TestUnitExport : public QObject {
    Q_OBJECT

    PostgresCluster m_pg;
    // Empty when the server started, otherwise the reason the cluster gave for not having one.
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // A database store made by store init: its text, or "" with a warning.
    QString newDatabaseStore(const QString &kind)
    {
        // For SQLite only the text is put together here; lineStore() runs store init on it
        // afterwards. PostgreSQL needs an existing database for that, so the rest of this method
        // creates an empty one.
        if (kind == QLatin1String("sqlite"))
            return QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
        // The server outlives the rows, so each store needs a database name of its own. The name
        // is lowercase letters, an underscore and twelve hex digits, which PostgreSQL takes as an
        // identifier without quotes, so it can go straight into CREATE DATABASE and the store's
        // text.
        const QString database = QStringLiteral("export_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString connection = QStringLiteral("unit-export-admin");
        QString why;
        {
            // The braces end the life of `db` before removeDatabase() is called. Qt warns that a
            // connection is still in use if a QSqlDatabase object for it exists at that point.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(m_pg.host());
            db.setPort(m_pg.port());
            db.setUserName(m_pg.user());
            db.setDatabaseName(m_pg.database());
            if (!db.open())
                why = db.lastError().text();
            else if (QSqlQuery q(db); !q.exec(QStringLiteral("CREATE DATABASE %1").arg(database)))
                why = q.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        if (!why.isEmpty()) {
            qWarning("cannot make the database: %s", qPrintable(why));
            return QString();
        }
        return QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(database, m_pg.host(), m_pg.user());
    }

    // The line on a store of `kind`: the text to give uvccap (a plan for a
    // folder store), with the line's runs recorded through the store and
    // ST40-00000001's key claimed and burned; "" with the test failed.
    QString lineStore(const QString &kind)
    {
        if (kind == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
            return QString();
        // The same directory serves both ways of supplying keys: the folder plan names it in
        // hdcp_keys, and a database store imports it. The file's name matters too, since k1.bin is
        // what the history and the CSV must show for the key.
        QDir(m_dir->path()).mkpath(QStringLiteral("keys"));
        if (!putFile(path(QStringLiteral("keys/k1.bin")), kKeyBytes))
            return QString();
        QString argument;
        std::unique_ptr<station::Store> store;
        station::Failure error;
        if (kind == QLatin1String("folder")) {
            argument = path(QStringLiteral("plan.json"));
            // The plan is used twice, parsed here for the store that records the runs and written
            // to plan.json for uvccap. Its file names are relative to the temporary directory,
            // which is why that directory is passed to the parser; both sides must end up at the
            // same record.jsonl.
            const QJsonObject plan{{"model", "LX-40"},
                                   {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "v1.3"}}},
                                   {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "counter.txt"}}},
                                   {"hdcp_keys", "keys"},
                                   {"log", "record.jsonl"}};
            if (!putFile(path(QStringLiteral("counter.txt")), "1\n") ||
                !putFile(argument, QJsonDocument(plan).toJson()))
                return QString();
            const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), m_dir->path());
            if (!reading.problems.isEmpty()) {
                qWarning("%s", qPrintable(reading.problemTexts().join('\n')));
                return QString();
            }
            store = std::make_unique<station::FolderStore>(reading.plan);
        } else {
            argument = newDatabaseStore(kind);
            if (argument.isEmpty())
                return QString();
            // The order matters: store init prepares the database that keys import then fills.
            // Both run as commands, and either one failing ends the setup with its description as
            // a warning.
            for (const QStringList &command : {QStringList{"store", "init", argument},
                                               QStringList{"keys", "import", argument, path(QStringLiteral("keys"))}}) {
                const Run run = uvccap(command);
                if (!run.exited(0)) {
                    qWarning("%s", qPrintable(run.describe(0)));
                    return QString();
                }
            }
            // Opened only once the store has been initialised and has a key to claim. The runs are
            // recorded through this object but read back by uvccap in another process, so the
            // tests see what was really stored.
            store = station::openSqlStoreAt(argument, false, &error);
            if (!store) {
                qWarning("%s", qPrintable(error.text));
                return QString();
            }
        }
        // This comes before the runs because the passing run's record names the key it got, and
        // the name and hash are known only from the claim. Settling with true marks the key as
        // used, the state the history reports until somebody scrapes it.
        const std::optional<station::BoundKey> key = store->claimKey(QStringLiteral("ST40-00000001"), "pc-2", &error);
        if (!key || !store->settleKey(*key, true, &error)) {
            qWarning("the key: %s", qPrintable(error.text));
            return QString();
        }
        // Each record is completed on a copy, so the shared lineRuns() stays free of keys. Only
        // the run that left with ST40-00000001 gets hdcp_key; the other passing run has none.
        for (const QJsonValue &value : lineRuns()) {
            QJsonObject run = value.toObject();
            if (run.value("serial") == QLatin1String("ST40-00000001"))
                run.insert(QStringLiteral("hdcp_key"), QJsonObject{{"file", key->name}, {"sha256", key->sha256}, {"outcome", "used"}});
            QString why;
            const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(run, &why);
            if (!unit || !store->recordUnit(*unit, &error)) {
                qWarning("recording: %s %s", qPrintable(why), qPrintable(error.text));
                return QString();
            }
        }
        // The store object is destroyed on return, so this process no longer has it open when the
        // test starts uvccap.
        return argument;
    }

    void skipWithoutServer(const QString &kind)
    {
        if (kind == QLatin1String("postgresql") && !m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
    }

    // Rows for tests that differ only by store. Tests with more columns build their own rows,
    // since a row must fill every column.
    static void addKinds()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"folder", "sqlite", "postgresql"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    static QStringList times(const QJsonArray &runs)
    {
        QStringList list;
        for (const QJsonValue &run : runs)
            list << run.toObject().value("time").toString();
        return list;
    }

private slots:
    // A start that fails with a reason in unavailable() is accepted, and the folder and SQLite
    // rows still run. A start that fails without one is an error: the check fails here, and QtTest
    // then runs none of the test functions.
    void initTestCase()
    {
        if (!m_pg.start()) {
            m_pgUnavailable = m_pg.unavailable();
            QVERIFY2(!m_pgUnavailable.isEmpty(), qPrintable(m_pg.error()));
        }
    }
    void cleanupTestCase() { m_pg.stop(); }

    void init()
    {
        // QtTest calls init() before every data row. Replacing the pointer deletes the previous
        // row's directory with its store, keys and plan.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Which runs are one unit's, found by any serial number it had or by its
    // board, oldest first, and which of them were retests.
    void historyFindsTheUnit_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QStringList>("runTimes");
        QTest::addColumn<QList<bool>>("retests");
        // ST40-00000001 stands only in the 08:20 run, so finding the 08:10 run by it means
        // following the unit through its board or its earlier serial number. The retest flag
        // belongs to the later of the two runs, not to the one that failed.
        const QStringList retested{"2026-12-18T08:10:00.000Z", "2026-12-18T08:20:00.000Z"};
        for (const char *kind : {"folder", "sqlite", "postgresql"}) {
            const QByteArray k = QByteArray(kind) + ": ";
            QTest::newRow(k + "the serial number it came with") << kind << "F-1001" << retested << QList<bool>{false, true};
            QTest::newRow(k + "the serial number it left with") << kind << "ST40-00000001" << retested
                                                                << QList<bool>{false, true};
            QTest::newRow(k + "its board") << kind << "BRD-1" << retested << QList<bool>{false, true};
            QTest::newRow(k + "a board that never got a serial number")
                << kind << "BRD-9" << QStringList{"2026-12-18T08:00:00.000Z"} << QList<bool>{false};
            QTest::newRow(k + "a unit that passed at once")
                << kind << "ST40-00000002" << QStringList{"2026-12-18T08:30:00.000Z"} << QList<bool>{false};
        }
    }
    void historyFindsTheUnit()
    {
        QFETCH(QString, kind);
        QFETCH(QString, wanted);
        QFETCH(QStringList, runTimes);
        QFETCH(QList<bool>, retests);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const Run history = uvccap({"unit", "history", store, wanted, "--json"});
        EXPECT_EXIT(history, 0);
        const QJsonArray runs = QJsonDocument::fromJson(history.out).object().value("runs").toArray();
        QCOMPARE(times(runs), runTimes);
        QList<bool> retestFlags;
        for (const QJsonValue &run : runs)
            retestFlags << run.toObject().value("retest").toBool();
        QCOMPARE(retestFlags, retests);
        // The plain text form is checked loosely, by exit code and the first run's time; the exact
        // content is checked on the JSON.
        const Run text = uvccap({"unit", "history", store, wanted});
        EXPECT_EXIT(text, 0);
        QVERIFY2(text.out.contains(runTimes.first().toUtf8()), text.out.constData());
    }

    // A run in full: its steps, its measurements with and without limits,
    // the key by name and SHA-256 and its state in the store now (scrapped
    // after the run on a database store), never its bytes.
    void historyRunInFull_data() { addKinds(); }
    void historyRunInFull()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        QString keyState = QStringLiteral("used");
        // The run's own record keeps the outcome "used", so reading "scrapped" afterwards proves
        // that the state comes from the store and not from the run. On a folder store nothing is
        // scrapped and the state stays "used".
        if (kind != QLatin1String("folder")) {
            EXPECT_EXIT(uvccap({"keys", "scrap", store, "ST40-00000001", "--why", "cracked case"}), 0);
            keyState = QStringLiteral("scrapped");
        }
        const Run history = uvccap({"unit", "history", store, "F-1001", "--json"});
        EXPECT_EXIT(history, 0);
        const QJsonArray runs = QJsonDocument::fromJson(history.out).object().value("runs").toArray();
        QCOMPARE(runs.size(), 2);
        const QJsonObject failed = runs[0].toObject();
        // Limits that the record left out appear here as null, as do the plant of a folder store
        // and the key of a run that got none. A consumer thus finds the same fields in every
        // measurement.
        const QJsonObject expectedFailed{
            {"time", "2026-12-18T08:10:00.000Z"},
            // A database store's plant: store init's default, the host's name.
            {"plant", kind == QLatin1String("folder") ? QJsonValue() : QJsonValue(station::defaultPlantName())},
            {"station", "pc-1-st"}, {"host", "pc-1"},
            {"serial_before", "F-1001"}, {"serial", "F-1001"}, {"board", "BRD-1"}, {"result", "FAIL"},
            {"failed_step", "measure"}, {"failure", "out_of_limits"}, {"error", "it failed"}, {"duration_ms", 1500},
            {"retest", false},
            {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 12.5},
                                             {"text", "port 2, \"usb3\""}}}},
            {"measurements",
             QJsonArray{QJsonObject{{"name", "vbus"}, {"value", 5.6}, {"low", 4.75}, {"high", 5.25}, {"expected", QJsonValue()},
                                    {"outcome", "fail"}},
                        QJsonObject{{"name", "firmware"}, {"value", "v1.3"}, {"low", QJsonValue()}, {"high", QJsonValue()},
                                    {"expected", "v1.3"}, {"outcome", "pass"}},
                        QJsonObject{{"name", "gain, \"dB\""}, {"value", 3.25}, {"low", QJsonValue()}, {"high", QJsonValue()},
                                    {"expected", QJsonValue()}, {"outcome", "pass"}}}},
            {"hdcp_key", QJsonValue()}};
        // The whole object is compared, so an added or dropped field fails as surely as a wrong
        // value. QJsonObject keeps its keys sorted, so the order they are written in above doesn't
        // affect the text.
        QCOMPARE(QJsonDocument(failed).toJson(), QJsonDocument(expectedFailed).toJson());
        const QJsonObject retest = runs[1].toObject();
        QCOMPARE(retest.value("result").toString(), QStringLiteral("PASS"));
        QVERIFY(retest.value("failed_step").isNull());
        QVERIFY(retest.value("failure").isNull());
        QCOMPARE(retest.value("hdcp_key").toObject(),
                 (QJsonObject{{"file", "k1.bin"}, {"sha256", keySha256()}, {"state", keyState}}));
        // Both forms are searched for, the bytes as they are and their lowercase hex.
        QVERIFY(!history.out.contains(kKeyBytes.toHex()) && !history.out.contains(kKeyBytes));
    }

    // Nothing found is said and has the exit code of a thing not there; a
    // bad store text is usage.
    void historyRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        for (const char *kind : {"folder", "sqlite", "postgresql"})
            QTest::newRow(QByteArray(kind) + ": no such unit") << kind << QStringList{"STORE", "ST40-99999999"} << 2
                                                               << "no unit with the serial number or board ST40-99999999";
        QTest::newRow("a bad store text") << "sqlite" << QStringList{"mysql://line", "F-1001"} << 2 << "";
        QTest::newRow("an empty serial") << "sqlite" << QStringList{"STORE", " "} << 2 << "serial number";
    }
    void historyRefusals()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, said);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        args.replaceInStrings(QStringLiteral("STORE"), store);
        const Run history = uvccap(QStringList{"unit", "history"} + args);
        EXPECT_EXIT(history, code);
        QVERIFY2(history.err.contains(said.toUtf8()), history.err.constData());
        // A refusal speaks on stderr alone, so whoever reads stdout gets nothing that could pass
        // for a history.
        QVERIFY(history.out.isEmpty());
    }

    // Every run of the export is the very object its unit's history gives
    // for it, and the export has every run once, oldest first.
    void exportRunsAreTheHistories_data() { addKinds(); }
    void exportRunsAreTheHistories()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const Run exported = uvccap({"station", "export", store, "--format", "jsonl"});
        EXPECT_EXIT(exported, 0);
        const QList<QJsonObject> runs = jsonLines(exported.out);
        QStringList exportedTimes, recordedTimes;
        for (const QJsonObject &run : runs)
            exportedTimes << run.value("time").toString();
        for (const QJsonValue &run : lineRuns())
            recordedTimes << run.toObject().value("time").toString();
        // Since all recorded times differ, equal lists prove that no run is missing, doubled or
        // out of order.
        QCOMPARE(exportedTimes, recordedTimes);
        for (const QJsonObject &run : runs) {
            // The BRD-9 run has a null serial, so it is looked up by its board; the other three go
            // by their serial. The comparison below is of whole objects, so it also covers the
            // retest flag and the key's state.
            const QString wanted = run.value("serial").isString() ? run.value("serial").toString() : run.value("board").toString();
            const Run history = uvccap({"unit", "history", store, wanted, "--json"});
            EXPECT_EXIT(history, 0);
            bool found = false;
            for (const QJsonValue &own : QJsonDocument::fromJson(history.out).object().value("runs").toArray())
                found = found || own.toObject() == run;
            QVERIFY2(found, qPrintable(QStringLiteral("%1's run at %2 is not in its history as exported")
                                           .arg(wanted, run.value("time").toString())));
        }
    }

    // The CSV: a header of the run's columns and one per measurement name
    // (sorted), a row per run, fields quoted as RFC 4180 says.
    void exportCsv_data() { addKinds(); }
    void exportCsv()
    {
        QFETCH(QString, kind);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        const Run exported = uvccap({"station", "export", store, "--format", "csv", "--since", "2026-12-18T08:05:00Z"});
        EXPECT_EXIT(exported, 0);
        const QList<QStringList> records = csvRecords(exported.out);
        // Starting at 08:05 leaves out the 08:00 run: three rows and the header make four records.
        QCOMPARE(records.size(), 4);
        const QStringList header = records[0];
        // Fourteen fixed columns come first, so the measurements start at index 14. They stand in
        // name order, although the runs recorded vbus before firmware.
        QCOMPARE(header, (QStringList{"time", "station", "host", "serial_before", "serial", "board", "result", "failed_step",
                                      "failure", "retest", "duration_ms", "key_file", "key_sha256", "key_state",
                                      "firmware", "gain, \"dB\"", "vbus"}));
        // Checked on the raw bytes because csvRecords() would read back the same fields if every
        // one were quoted. Here time and station must be bare, and only the name with a comma and
        // quotes is quoted.
        QVERIFY(exported.out.startsWith("time,station,") && exported.out.contains(",\"gain, \"\"dB\"\"\",vbus\r\n"));
        for (const QStringList &record : records)
            QCOMPARE(record.size(), header.size());
        QCOMPARE(records[1], (QStringList{"2026-12-18T08:10:00.000Z", "pc-1-st", "pc-1", "F-1001", "F-1001", "BRD-1", "FAIL",
                                          "measure", "out_of_limits", "false", "1500", "", "", "", "v1.3", "3.25", "5.6"}));
        // Index 9 is retest, so these eight fields run to the end of the row: retest, duration,
        // the three key columns and the three measurements.
        QCOMPARE(records[2].mid(9, 8), (QStringList{"true", "1500", "k1.bin", keySha256(), "used", "v1.3", "3.5", "5.01"}));
        // A run that measured only some: the others' fields empty.
        QCOMPARE(records[3].mid(14), (QStringList{"", "", "4.9"}));
    }

    // --since takes a run that starts at it, --until leaves out one that
    // starts at it; times are compared as times, whatever zone they are
    // given in; an empty or reversed range is refused.
    void exportRange_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("range");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("runTimes");
        for (const char *kind : {"folder", "sqlite", "postgresql"}) {
            const QByteArray k = QByteArray(kind) + ": ";
            QTest::newRow(k + "--since a run's start") << kind << QStringList{"--since", "2026-12-18T08:20:00Z"} << 0
                                                       << QStringList{"2026-12-18T08:20:00.000Z", "2026-12-18T08:30:00.000Z"};
            QTest::newRow(k + "--until a run's start") << kind << QStringList{"--until", "2026-12-18T08:10:00.000Z"} << 0
                                                       << QStringList{"2026-12-18T08:00:00.000Z"};
            // In UTC the bounds are 08:10 and 08:25, which take the 08:10 and 08:20 runs. Compared
            // as texts, 09:10 would come after every recorded time and the export would be empty.
            QTest::newRow(k + "both, with an offset")
                << kind << QStringList{"--since", "2026-12-18T09:10:00+01:00", "--until", "2026-12-18T03:25:00-05:00"} << 0
                << QStringList{"2026-12-18T08:10:00.000Z", "2026-12-18T08:20:00.000Z"};
            // A date alone is accepted as a time. No run in the range is still a success, with
            // exit code 0 and no lines.
            QTest::newRow(k + "a range after every run") << kind << QStringList{"--since", "2026-12-19"} << 0 << QStringList{};
        }
        // The end is exclusive, so equal bounds could never hold a run; they are refused as usage
        // instead of giving an empty export.
        QTest::newRow("--until not after --since")
            << "sqlite" << QStringList{"--since", "2026-12-18T08:20:00Z", "--until", "2026-12-18T08:20:00Z"} << 2 << QStringList{};
        QTest::newRow("a bad time") << "sqlite" << QStringList{"--since", "yesterday"} << 2 << QStringList{};
        QTest::newRow("no --format") << "sqlite" << QStringList{} << 2 << QStringList{};
    }
    void exportRange()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, range);
        QFETCH(int, code);
        QFETCH(QStringList, runTimes);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        QStringList args{"station", "export", store};
        // The row's name decides whether --format is passed, so renaming that row means changing
        // this text as well.
        if (QTest::currentDataTag() != QByteArray("no --format"))
            args << "--format" << "jsonl";
        const Run exported = uvccap(args + range);
        EXPECT_EXIT(exported, code);
        QStringList exportedTimes;
        for (const QJsonObject &run : jsonLines(exported.out))
            exportedTimes << run.value("time").toString();
        // Refused rows expect no times, so this also checks that a refused export wrote no runs.
        QCOMPARE(exportedTimes, runTimes);
        if (code != 0)
            QVERIFY(!exported.err.isEmpty());
    }

    // An export whose stdout cannot be written ends in exit 1 with the
    // reason, never as a success.
    void exportToAFullDisk_data()
    {
        // Both formats are tried on each store, because each has to notice a failed write.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("format");
        for (const char *kind : {"folder", "sqlite", "postgresql"})
            for (const char *format : {"jsonl", "csv"})
                QTest::newRow(QByteArray(kind) + " " + format) << kind << format;
    }
    void exportToAFullDisk()
    {
        QFETCH(QString, kind);
        QFETCH(QString, format);
        skipWithoutServer(kind);
        const QString store = lineStore(kind);
        QVERIFY(!store.isEmpty());
        RunOptions options;
        // On Linux every write to /dev/full fails with ENOSPC. The line's output is small enough
        // to wait in a buffer, so the error may appear only when that is flushed; an exporter that
        // ignored the flush would end with 0.
        options.stdoutPath = QStringLiteral("/dev/full");
        const Run exported = uvccap({"station", "export", store, "--format", format}, options);
        EXPECT_EXIT(exported, 1);
        QVERIFY2(exported.err.contains("cannot be written") && exported.err.contains("No space left on device"),
                 exported.err.constData());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUnitExport)
#include "test_unit_export.moc"
