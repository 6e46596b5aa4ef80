// The line's secrets and what reaches a screen, end to end with the built
// uvccap: key folders that hold a symbolic link, a FIFO or one key twice;
// store URIs that hide a password; key names with an escape sequence; and on
// the suite's own PostgreSQL server, a station's role that claims and burns
// its key but cannot read the pool.
#include "line_stores.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

using linestores::Line;

namespace {

// The kinds of key folder entry that are not regular files. Both links share one expected reason
// in the tests, and the FIFO has another.
enum class Entry { SymbolicLink, DanglingLink, Fifo };

// Kept as bytes because it is searched for in a run's raw stdout and stderr, so a leak is found in
// text and in JSON alike. The URIs below spell the same word out, and the two must stay in step or
// the search proves nothing.
const QByteArray kPassword = "s3cret";
// A terminal title change: ESC ] 2 ; ... BEL.
const QString kEscapeName = QStringLiteral("k\x1b]2;pwned\x07.bin");
// The same name with ESC and BEL each turned into one '?'. The printable rest of the sequence,
// "]2;pwned", stays, so the length does not change.
const QString kEscapeShown = QStringLiteral("k?]2;pwned?.bin");

// `entry` put as `name` in `folder`; a link points at `target`.
bool putEntry(Entry entry, const QString &folder, const QString &name, const QString &target)
{
    const QString path = QDir(folder).filePath(name);
    // The dangling link points at the target's name plus ".gone", which the tests never create.
    // The FIFO gets a real directory entry with no writer behind it, so a program that opened it
    // for reading in the ordinary way would block instead of reporting a problem.
    switch (entry) {
    case Entry::SymbolicLink:
        return QFile::link(target, path);
    case Entry::DanglingLink:
        return QFile::link(target + QStringLiteral(".gone"), path);
    case Entry::Fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    }
    return false;
}

} // namespace
// QTest::addColumn and QFETCH need Entry as a metatype. The macro specialises a Qt template, so it
// has to stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Entry)

class TestGuardSecrets : public QObject {
    Q_OBJECT

    QTemporaryDir m_samples;
    // One server for the whole suite, started in initTestCase and stopped in cleanupTestCase,
    // whereas m_dir and m_line belong to a single test row.
    PostgresCluster m_pg;
    // Empty when the server can be used. Otherwise it is the reason that the PostgreSQL tests give
    // when they skip, while the folder and SQLite tests still run.
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;
    Line m_line;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // The simulated unit keeps its state in this row's own folder, so a key burned in one row is
    // not found on the unit in the next. Zero latency keeps the burns quick.
    QProcessEnvironment unit() const { return unitEnvironment(m_dir->path(), QStringLiteral("zero")); }
    // Sets up a line with three keys on a store of the given kind, in the "line" folder of this
    // row. It has to run before anything that uses m_line's paths, plan or store, because it first
    // throws away the line of the row before, whose folder is gone by then.
    bool lineOn(const QString &kind, QString *why)
    {
        m_line = Line();
        return QDir().mkpath(path(QStringLiteral("line"))) &&
               m_line.setUp(kind, path(QStringLiteral("line")), m_samples.path(), 3, &m_pg, why);
    }
    // A file only its owner reads, outside the key folder: what a link in it
    // would pull into the pool.
    QString secretFile() const { return path(QStringLiteral("root-only.bin")); }

private slots:
    // A server that cannot be had is no failure here: it only fills m_pgUnavailable. The suite
    // stops here only when prepareSuite itself returns false.
    void initTestCase()
    {
        QString why;
        QVERIFY2(linestores::prepareSuite(m_samples, &m_pg, &m_pgUnavailable, &why), qPrintable(why));
    }
    void cleanupTestCase() { m_pg.stop(); }
    // Runs before each data row, not just each test function, so every row gets an empty folder, a
    // fresh unit and the secret file.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(makeUnitFolder(*m_dir));
        // The text is 30 bytes and the filler 200, so the file has 230 bytes. If a link to it were
        // followed, its size should not be what gives it away; the refusal has to come from the
        // kind of entry.
        QVERIFY(putFile(secretFile(), QByteArray("not a key, but the size of one") + QByteArray(200, 'x')));
        QVERIFY(QFile::setPermissions(secretFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    void cleanup() { m_dir.reset(); }

    // A key folder entry that is no regular file is refused, named: by keys
    // import (nothing imported) and by a folder store's station --check and
    // start (nothing sent, nothing claimed).
    void keyFolderEntryRefused_data()
    {
        // Three entries times three commands give nine rows. A dangling link is expected to be
        // called a symbolic link, not a missing file, which holds only if the entry itself is
        // examined and not what it points at.
        QTest::addColumn<Entry>("entry");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason");
        const QList<QPair<const char *, Entry>> entries{{"a symbolic link", Entry::SymbolicLink},
                                                        {"a dangling link", Entry::DanglingLink},
                                                        {"a FIFO", Entry::Fifo}};
        for (const auto &entry : entries) {
            const QString reason = entry.second == Entry::Fifo ? QStringLiteral("is not a regular file")
                                                               : QStringLiteral("is a symbolic link");
            for (const QString &command : {QStringLiteral("keys import"), QStringLiteral("station --check"),
                                           QStringLiteral("station")})
                QTest::newRow(qPrintable(QStringLiteral("%1 / %2").arg(QLatin1String(entry.first), command)))
                    << entry.second << command << reason;
        }
    }
    void keyFolderEntryRefused()
    {
        QFETCH(Entry, entry);
        QFETCH(QString, command);
        QFETCH(QString, reason);
        Run run;
        // The import is tried on a bare SQLite store and a folder made here, without lineOn, so
        // the pool starts out empty and the zero counts below speak for this import alone.
        if (command == QLatin1String("keys import")) {
            const QString store = QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
            EXPECT_EXIT(runProgram(binPath(QStringLiteral("uvccap")), {"store", "init", store},
                                   QProcessEnvironment::systemEnvironment()),
                        0);
            // An ordinary key that sorts ahead of "z-entry.bin". An importer that stored keys as
            // it walked the folder would have taken this one before meeting the bad entry, so the
            // test shows that one bad entry holds back the whole folder.
            QVERIFY(putFile(path(QStringLiteral("keys/a.bin")), QByteArray(300, 'a')));
            QVERIFY(putEntry(entry, path(QStringLiteral("keys")), QStringLiteral("z-entry.bin"), secretFile()));
            run = runProgram(binPath(QStringLiteral("uvccap")), {"keys", "import", store, path(QStringLiteral("keys")), "--json"},
                             QProcessEnvironment::systemEnvironment());
            EXPECT_EXIT(run, 2);
            const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
            // The default of -1 keeps a missing "imported" field from passing as a count of zero.
            QCOMPARE(doc.value("imported").toInt(-1), 0);
            const QJsonArray refused = doc.value("refused").toArray();
            QVERIFY2(refused.size() == 1 && refused[0].toString().contains(QStringLiteral("z-entry.bin ") + reason),
                     qPrintable(run.describe()));
            // The pool is opened again and counted directly, so that "nothing imported" rests on
            // what the store holds and not only on what the command printed.
            station::Failure failure;
            std::unique_ptr<station::SqlStore> opened = station::openSqlStoreAt(store, false, &failure);
            QVERIFY2(opened, qPrintable(failure.text));
            QCOMPARE(opened->keyCounts(&failure)->free, 0);
            return;
        }
        QString why;
        QVERIFY2(lineOn(QStringLiteral("folder"), &why), qPrintable(why));
        // The name key-00.bin sorts ahead of the line's own keys, so the bad entry is not hidden
        // behind good ones that a station could have claimed first.
        QVERIFY(putEntry(entry, m_line.path(QStringLiteral("keys")), QStringLiteral("key-00.bin"), secretFile()));
        QStringList args{QStringLiteral("station")};
        if (command.endsWith(QLatin1String("--check")))
            args << QStringLiteral("--check");
        // The check and the real start run on the same plan and must give the same exit code and
        // the same problem. They differ only in the --check argument.
        run = m_line.uvccap(args + QStringList{QStringLiteral("--json"), m_line.planPath()}, unit());
        EXPECT_EXIT(run, 2);
        const QStringList problems =
            QJsonDocument::fromJson(run.out).object().value("problems").toVariant().toStringList();
        // The filter counts the problems that hold the file name followed directly by the reason.
        // Exactly one must match, so the entry is neither missed nor reported twice.
        QVERIFY2(problems.filter(QStringLiteral("key-00.bin ") + reason).size() == 1, qPrintable(run.describe()));
        // A claim puts a file under keys/claimed, so an empty folder shows that the station
        // stopped before it took a key.
        QVERIFY(QDir(m_line.path(QStringLiteral("keys/claimed"))).isEmpty());
    }

    // Two key files with the same bytes in a folder store would give one key
    // to two units: both are named, at --check and at start, and nothing is
    // claimed.
    void sameKeyTwiceInFolderStore_data()
    {
        // The copy is placed on either side of the original in name order, so that finding the
        // pair cannot depend on which of the two is read first.
        QTest::addColumn<QString>("copy");
        QTest::addColumn<bool>("check");
        QTest::newRow("after the key / station --check") << QStringLiteral("keys/key-09.bin") << true;
        QTest::newRow("after the key / station") << QStringLiteral("keys/key-09.bin") << false;
        QTest::newRow("before the key / station") << QStringLiteral("keys/key-00.bin") << false;
    }
    void sameKeyTwiceInFolderStore()
    {
        QFETCH(QString, copy);
        QFETCH(bool, check);
        QString why;
        QVERIFY2(lineOn(QStringLiteral("folder"), &why), qPrintable(why));
        // The second key's bytes are written under another name. The line then has four key files
        // but only three different keys.
        QVERIFY(putFile(m_line.path(copy), m_line.key(2)));
        QStringList args{QStringLiteral("station"), QStringLiteral("--json"), m_line.planPath()};
        // Inserting at index 1 puts the option right after the subcommand: station --check --json
        // and then the plan.
        if (check)
            args.insert(1, QStringLiteral("--check"));
        const Run run = m_line.uvccap(args, unit());
        EXPECT_EXIT(run, 2);
        const QStringList problems =
            QJsonDocument::fromJson(run.out).object().value("problems").toVariant().toStringList();
        const QString named = QStringLiteral("is the same key as");
        // The pair makes one problem, not one for each file, and that problem has to carry both
        // names.
        QVERIFY2(problems.filter(named).size() == 1, qPrintable(run.describe()));
        const QString problem = problems.filter(named).first();
        QVERIFY2(problem.contains(Line::keyName(2)) && problem.contains(QFileInfo(copy).fileName()), qPrintable(problem));
        // Names need not be unique: each file with the first 12 digits of its SHA-256.
        QCOMPARE(problem.count(QStringLiteral(" (%1)").arg(linestores::sha256Hex(m_line.key(2)).left(12))), 2);
        QVERIFY(QDir(m_line.path(QStringLiteral("keys/claimed"))).isEmpty());
    }

    // A password hidden in a store URI is refused before any connection, and
    // nothing of it is printed: not in the error, not as the store, in text
    // or in JSON.
    void passwordHiddenInUri_data()
    {
        // Seven URIs, each in text and in JSON, give fourteen rows. In the first, the option's key
        // decodes to "sslmode=prefer password"; copied unquoted into a libpq connection string, it
        // would split at the space and become a password option of its own. The newline and tab
        // rows do the same from inside a value.
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("json");
        const QList<QPair<const char *, QString>> uris{
            {"in an option's key", QStringLiteral("postgresql:///line?host=/nonexistent&sslmode%3Dprefer%20password=s3cret")},
            {"after a newline in a value", QStringLiteral("postgresql:///line?host=/nonexistent&sslmode=prefer%0Apassword%3Ds3cret")},
            {"after a tab in a value", QStringLiteral("postgresql:///line?host=/nonexistent&application_name=a%09password=s3cret")},
            {"an option that is no keyword", QStringLiteral("postgresql:///line?host=/nonexistent&s3cret")},
            {"sslpassword", QStringLiteral("postgresql:///line?host=/nonexistent&sslpassword=s3cret")},
            {"in the user", QStringLiteral("postgresql://op%20password%3Ds3cret@/line?host=/nonexistent")},
            {"a misspelt scheme", QStringLiteral("postgresq://op:s3cret@db/line")},
        };
        for (const auto &uri : uris)
            for (const bool json : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(QLatin1String(uri.first), json ? " --json" : "")))
                    << uri.second << json;
    }
    void passwordHiddenInUri()
    {
        QFETCH(QString, uri);
        QFETCH(bool, json);
        QStringList args{QStringLiteral("keys"), QStringLiteral("status"), uri};
        if (json)
            args << QStringLiteral("--json");
        const Run run = runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment());
        EXPECT_EXIT(run, 2);
        // Both streams are searched in both modes, since the URI could be echoed in the error as
        // well as in the place where the store is named.
        QVERIFY2(!run.out.contains(kPassword) && !run.err.contains(kPassword), qPrintable(run.describe()));
        // Silence would also pass the search above, so the JSON run must still say why it refused.
        if (json)
            QVERIFY2(!QJsonDocument::fromJson(run.out).object().value("error").toString().isEmpty(),
                     qPrintable(run.describe()));
    }

    // A key file's name reaches the terminal with its control characters as
    // '?': in keys status, and in the station's list of keys never confirmed.
    void escapeInKeyName_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("keys status") << QStringLiteral("keys status");
        QTest::newRow("the station's unconfirmed keys") << QStringLiteral("station");
    }
    void escapeInKeyName()
    {
        QFETCH(QString, where);
        Run run;
        QString why;
        if (where == QLatin1String("keys status")) {
            // The claims are made straight on the store, with no station run and no burn, so the
            // keys stay claimed and keys status has to list them.
            QVERIFY2(lineOn(QStringLiteral("sqlite"), &why), qPrintable(why));
            QVERIFY(putFile(path(QStringLiteral("more/") + kEscapeName), QByteArray(300, 'e')));
            EXPECT_EXIT(m_line.uvccap({"keys", "import", m_line.storeText(), path(QStringLiteral("more"))}), 0);
            station::Failure failure;
            std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(m_line.storeText(), false, &failure);
            QVERIFY2(store, qPrintable(failure.text));
            // Claimed in name order after the line's own three.
            for (int n = 0; n < 4; ++n)
                QVERIFY2(store->claimKey(QStringLiteral("ST40-0000000%1").arg(n + 1), QStringLiteral("pc1"), &failure),
                         qPrintable(failure.text));
            run = m_line.uvccap({"keys", "status", m_line.storeText()});
            EXPECT_EXIT(run, 0);
            QVERIFY2(run.out.contains(("claimed: " + kEscapeShown).toUtf8()), qPrintable(run.describe()));
        } else {
            QVERIFY2(lineOn(QStringLiteral("folder"), &why), qPrintable(why));
            // A claim left by an earlier run is written by hand: the key file in keys/claimed, and
            // beside it a .serial file naming the unit, the host and the time.
            const QString claimed = m_line.path(QStringLiteral("keys/claimed/"));
            QVERIFY(putFile(claimed + kEscapeName, QByteArray(300, 'e')));
            QVERIFY(putFile(claimed + kEscapeName + QStringLiteral(".serial"),
                            R"({"serial":"ST40-00000077","host":"pc1","claimed_at":"2024-05-01T08:00:00.000Z"})"
                            "\n"));
            // The leftover claim only brings a warning on stderr. The station goes on to its own
            // unit and ends with 0.
            run = m_line.uvccap({"station", m_line.planPath()}, unit());
            EXPECT_EXIT(run, 0);
            QVERIFY2(run.err.contains(("the key " + kEscapeShown + " was claimed for unit ST40-00000077").toUtf8()),
                     qPrintable(run.describe()));
        }
        // Finding the '?' form once does not rule out a raw copy elsewhere in the output, so
        // neither ESC nor BEL may appear on either stream. This holds for both branches.
        QVERIFY2(!run.out.contains('\x1b') && !run.err.contains('\x1b') && !run.out.contains('\x07') &&
                     !run.err.contains('\x07'),
                 qPrintable(run.describe()));
    }

    // On PostgreSQL a station's login role (a member of uvccap_station) burns
    // the key it claims, yet cannot SELECT the pool's bytes, nor get those of
    // a key through the function unless it holds that key's claim; a
    // reader's role reports and reads no bytes either; neither imports.
    void stationRoleReadsOnlyItsClaim()
    {
        if (!m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
        QString why;
        QVERIFY2(lineOn(QStringLiteral("postgresql"), &why), qPrintable(why));
        // Roles belong to the whole server and not to one database, so their names must not clash
        // between runs. Ten hexadecimal digits after a prefix of letters also make a name that SQL
        // takes without quotes.
        const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(10);
        const QString stationUser = QStringLiteral("pc_") + suffix;
        const QString readerUser = QStringLiteral("office_") + suffix;
        // Has to come after lineOn, because the group roles uvccap_station and uvccap_reader come
        // with the store's set-up.
        QVERIFY2(sql(m_pg.user(), QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE %2").arg(stationUser, QStringLiteral("uvccap_station"))),
                 qPrintable(m_sqlError));
        QVERIFY2(sql(m_pg.user(), QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE %2").arg(readerUser, QStringLiteral("uvccap_reader"))),
                 qPrintable(m_sqlError));
        const QString admin = QStringLiteral("&user=") + m_pg.user();
        // Guards the replacements below. If the URI did not end in this user option, replace would
        // change nothing, and the "station" and "reader" would both run as the administrator.
        QVERIFY(m_line.storeText().endsWith(admin));
        const QString asStation = QString(m_line.storeText()).replace(admin, QStringLiteral("&user=") + stationUser);
        const QString asReader = QString(m_line.storeText()).replace(admin, QStringLiteral("&user=") + readerUser);
        // The plan is rewritten to name the store as the station's role, so the whole station run,
        // from claim to burn, has only that role's rights.
        QJsonObject plan = QJsonDocument::fromJson(contents(m_line.planPath())).object();
        plan.insert(QStringLiteral("store"), asStation);
        QVERIFY(putFile(m_line.planPath(), QJsonDocument(plan).toJson()));

        const Run run = m_line.uvccap({"station", "--json", m_line.planPath()}, unit());
        EXPECT_EXIT(run, 0);
        const QJsonObject record = QJsonDocument::fromJson(run.out).object().value("units").toArray().last().toObject();
        QCOMPARE(record.value("result").toString(), QStringLiteral("PASS"));
        // The first of the line's keys is the one the station should have claimed, and its digest
        // ties the unit's record to that key.
        const QString sha = linestores::sha256Hex(m_line.key(1));
        QCOMPARE(record.value("hdcp_key").toObject().value("sha256").toString(), sha);

        for (const QString &user : {stationUser, readerUser}) {
            QVERIFY2(!sql(user, QStringLiteral("SELECT bytes FROM hdcp_keys")), qPrintable(user));
            // The text of the error is checked too, because a failed login or a missing table
            // would also make the query fail.
            QVERIFY2(m_sqlError.contains(QLatin1String("permission denied")), qPrintable(m_sqlError));
            // The star takes in the bytes column, so it is refused under column rights, while the
            // next query names only columns that both roles may read.
            QVERIFY2(!sql(user, QStringLiteral("SELECT * FROM hdcp_keys")), qPrintable(user));
            QVERIFY2(sql(user, QStringLiteral("SELECT name, state FROM hdcp_keys")), qPrintable(m_sqlError));
        }
        // The burned key is no longer claimed; a free one is claimed by none.
        QVERIFY2(sql(stationUser, QStringLiteral("SELECT bytes FROM claimed_key_bytes('%1', '%2') AS bytes")
                                      .arg(sha, record.value("serial").toString())),
                 qPrintable(m_sqlError));
        // The call itself is allowed and simply gives no rows. Even with the right serial, the
        // claim ended when the key was burned.
        QCOMPARE(m_sqlRows, 0);
        QVERIFY2(sql(stationUser, QStringLiteral("SELECT bytes FROM claimed_key_bytes('%1', NULL) AS bytes")
                                      .arg(linestores::sha256Hex(m_line.key(2)))),
                 qPrintable(m_sqlError));
        // Key 2 is still free, so a station that knows its digest but holds no claim gets nothing
        // either.
        QCOMPARE(m_sqlRows, 0);
        // PostgreSQL lets every role execute a new function unless that right is taken away, so
        // the reader's refusal has to be arranged by the store and is worth a test of its own.
        QVERIFY2(!sql(readerUser, QStringLiteral("SELECT * FROM claimed_key_bytes('%1', NULL)").arg(sha)),
                 qPrintable(readerUser));

        EXPECT_EXIT(m_line.uvccap({"station", "report", asReader}), 0);
        EXPECT_EXIT(m_line.uvccap({"keys", "status", asReader}), 0);
        QVERIFY(putFile(path(QStringLiteral("more/extra.bin")), QByteArray(300, 'x')));
        // Both roles reach the store and are then turned away by the server itself, which gives
        // exit code 1, unlike the 2 of input refused beforehand.
        for (const QString &uri : {asStation, asReader}) {
            const Run import = m_line.uvccap({"keys", "import", uri, path(QStringLiteral("more"))});
            QVERIFY2(import.exited(1) && import.err.contains("permission denied"), qPrintable(import.describe()));
        }
    }

    // A store made before the station's roles were: refused at the start,
    // naming the mend, never failing unit after unit at the key; store init
    // adds the roles, and the station goes on.
    void storeWithoutRolesIsBroughtUp()
    {
        if (!m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
        QString why;
        QVERIFY2(lineOn(QStringLiteral("postgresql"), &why), qPrintable(why));
        // Dropping this function alone is enough to make the store look like one without station
        // roles. The roles themselves stay on the server.
        QVERIFY2(sql(m_pg.user(), QStringLiteral("DROP FUNCTION claimed_key_bytes(TEXT, TEXT)")), qPrintable(m_sqlError));
        const Run refused = m_line.uvccap({"station", m_line.planPath()}, unit());
        EXPECT_EXIT(refused, 2);
        QVERIFY2(refused.err.contains("has no station roles yet (uvccap store init"), qPrintable(refused.describe()));
        // No line for a first unit may appear: the store is examined before any unit is begun.
        QVERIFY2(!refused.out.contains("Unit 1"), qPrintable(refused.describe()));

        // The first init reports that it added something and the second that nothing changed, so
        // running it again on a store that is up to date does no harm.
        const Run init = m_line.uvccap({"store", "init", m_line.storeText(), "--json"});
        EXPECT_EXIT(init, 0);
        QCOMPARE(QJsonDocument::fromJson(init.out).object().value("roles_added").toBool(), true);
        const Run again = m_line.uvccap({"store", "init", m_line.storeText()});
        EXPECT_EXIT(again, 0);
        QVERIFY2(again.out.contains("nothing changed"), qPrintable(again.describe()));
        // The same plan that was refused above now passes, with nothing changed in between but the
        // store.
        const Run run = m_line.uvccap({"station", m_line.planPath()}, unit());
        EXPECT_EXIT(run, 0);
        QVERIFY2(run.out.contains("Unit 1: PASS"), qPrintable(run.describe()));
    }

private:
    // One statement on the suite's server as `user`; m_sqlRows the rows it gave.
    bool sql(const QString &user, const QString &statement)
    {
        // The name is reused by every call, so each call has to remove its connection before the
        // next one adds it again.
        const QString connection = QStringLiteral("guard-secrets");
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(m_pg.host());
            db.setPort(m_pg.port());
            db.setUserName(user);
            // The URI's path begins with a slash, so "/line" gives the database name "line".
            db.setDatabaseName(QUrl(m_line.storeText()).path().mid(1));
            if (!db.open()) {
                m_sqlError = db.lastError().text();
            } else {
                QSqlQuery q(db);
                ok = q.exec(statement);
                m_sqlError = ok ? QString() : q.lastError().text();
                // Reset only once the connection is open, so the count belongs to this statement
                // only when sql returned true. A statement without a result set leaves it at 0.
                m_sqlRows = 0;
                while (ok && q.next())
                    ++m_sqlRows;
            }
            db.close();
        }
        // Qt wants no QSqlDatabase or QSqlQuery object still using a connection when it is
        // removed. The inner block exists to destroy both first.
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    QString m_sqlError;
    int m_sqlRows = 0;
};

// The suite shows no window and needs no display, but Qt still needs an application object to load
// its SQL driver plugins.
QTEST_GUILESS_MAIN(TestGuardSecrets)
#include "test_guard_secrets.moc"
