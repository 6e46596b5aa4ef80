// `uvccap station report --html`: the page written whole, its options, and
// the live mode (--every): rewritten on its period as the store fills,
// the last page kept while the store cannot be reached, and a stop signal
// that ends it with 130 or 143 and a whole page in place. Against an SQLite
// file and a private PostgreSQL server.
#include "core/station/sql_store.h"
#include "core/station/unit_record.h"

#include "file_fixtures.h"
#include "postgres_cluster.h"
#include "process_run.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// A generous bound that only turns a hang into a failure.
constexpr int kHang = 120000;

Run uvccap(const QStringList &args)
{
    return runProgram(binPath(QStringLiteral("uvccap")), args, QProcessEnvironment::systemEnvironment());
}

// The units the page at `path` shows, when it is a whole page; -1 for no
// file or a part of one.
int unitsShown(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QString html = QString::fromUtf8(file.readAll());
    if (!html.trimmed().endsWith(QLatin1String("</html>")))
        return -1;
    static const QRegularExpression units(
        QStringLiteral("data-figure=\"units\"><dt>[^<]*</dt><dd class=\"value\">(\\d+)<"));
    const QRegularExpressionMatch match = units.match(html);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// `count` passed runs of new units, from `first` on, recorded through the store.
bool recordUnits(const QString &storeText, int first, int count, QString *why)
{
    station::Failure error;
    std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(storeText, false, &error);
    if (!store) {
        *why = error.text;
        return false;
    }
    for (int i = first; i < first + count; ++i) {
        const QJsonObject run{{"time", QDateTime(QDate(2026, 12, 18), QTime(8, 0), Qt::UTC).addSecs(60 * i).toString(Qt::ISODateWithMs)},
                              {"host", "pc-1"},
                              {"serial_before", QStringLiteral("F-%1").arg(i)},
                              {"serial", QStringLiteral("ST-%1").arg(i)},
                              {"result", "PASS"},
                              {"duration_ms", 2000.0 + i},
                              {"steps", QJsonArray{QJsonObject{{"step", "connect"}, {"outcome", "done"}, {"duration_ms", 5.0}}}},
                              {"measurements", QJsonArray{QJsonObject{{"name", "volt"}, {"value", 5.0 + 0.01 * i}, {"low", 4.5},
                                                                      {"high", 5.5}, {"outcome", "pass"}}}}};
        const std::optional<station::UnitRecord> unit = station::UnitRecord::fromJson(run, why);
        if (!unit)
            return false;
        if (!store->recordUnit(*unit, &error)) {
            *why = error.text;
            return false;
        }
    }
    return true;
}

} // namespace

class TestReportLive : public QObject {
    Q_OBJECT

    PostgresCluster m_pg{QStringLiteral("live")};
    QString m_pgUnavailable;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    QString sqliteStore()
    {
        const QString text = QStringLiteral("sqlite:") + path(QStringLiteral("line.db"));
        const Run init = uvccap({"store", "init", text});
        return init.exited(0) ? text : QString();
    }

    // The page's folder holds the page alone: no file a write left beside it.
    void onlyThePage(const QString &folder)
    {
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(files, QStringList{QStringLiteral("report.html")});
    }

private slots:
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
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("pages")));
    }

    // Bad options end with 2 before any page is written.
    void usage_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("unknown language") << QStringList{"--html", "PAGE", "--lang", "fr"};
        QTest::newRow("language without a page") << QStringList{"--lang", "zh_CN"};
        QTest::newRow("period without a page") << QStringList{"--every", "5"};
        QTest::newRow("zero period") << QStringList{"--html", "PAGE", "--every", "0"};
        QTest::newRow("period not a number") << QStringList{"--html", "PAGE", "--every", "5s"};
        QTest::newRow("period beyond a day") << QStringList{"--html", "PAGE", "--every", "86401"};
        QTest::newRow("page and csv") << QStringList{"--html", "PAGE", "--csv"};
        QTest::newRow("bad since") << QStringList{"--html", "PAGE", "--since", "yesterday"};
    }
    void usage()
    {
        QFETCH(QStringList, options);
        const QString store = sqliteStore();
        QVERIFY(!store.isEmpty());
        const QString page = path(QStringLiteral("pages/report.html"));
        options.replaceInStrings(QStringLiteral("PAGE"), page);
        const Run run = uvccap(QStringList{"station", "report", store} + options);
        EXPECT_EXIT(run, 2);
        QVERIFY2(!run.err.isEmpty(), qPrintable(run.describe(2)));
        QVERIFY(!QFileInfo::exists(page));
    }

    // One page, in each language, whole; a page that cannot be written
    // fails with a reason and leaves nothing.
    void onePage()
    {
        const QString store = sqliteStore();
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(recordUnits(store, 1, 3, &why), qPrintable(why));
        const QString page = path(QStringLiteral("pages/report.html"));
        for (const auto &[language, htmlLang] : {std::pair("en", "<html lang=\"en\">"), std::pair("zh_CN", "<html lang=\"zh-CN\">")}) {
            const Run run = uvccap({"station", "report", store, "--html", page, "--lang", language, "--json"});
            EXPECT_EXIT(run, 0);
            QCOMPARE(unitsShown(page), 3);
            QCOMPARE(QJsonDocument::fromJson(run.out).object()["html"].toString(), page);
            onlyThePage(path(QStringLiteral("pages")));
            QFile file(page);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray html = file.readAll();
            QVERIFY2(html.contains(htmlLang), language);
            QVERIFY2(!html.contains("http-equiv=\"refresh\""), "a page written once does not reload");
        }

        const QString nowhere = path(QStringLiteral("no-such-folder/report.html"));
        const Run refused = uvccap({"station", "report", store, "--html", nowhere});
        QVERIFY2(!refused.crashed && refused.exitCode != 0, qPrintable(refused.describe()));
        QVERIFY2(refused.err.contains("cannot be written"), qPrintable(refused.describe()));
        QVERIFY(!QFileInfo::exists(nowhere));
    }

    // --every: the page follows the store, reloads itself on the period,
    // and a stop signal ends the run with its code and a whole page.
    void liveUntilStopped_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
    }
    void liveUntilStopped()
    {
        QFETCH(int, signal);
        QFETCH(int, exitCode);
        const QString store = sqliteStore();
        QVERIFY(!store.isEmpty());
        QString why;
        QVERIFY2(recordUnits(store, 1, 2, &why), qPrintable(why));
        const QString page = path(QStringLiteral("pages/report.html"));
        QProcess live;
        live.start(binPath(QStringLiteral("uvccap")), {"station", "report", store, "--html", page, "--every", "1"});
        QVERIFY(live.waitForStarted());
        QVERIFY2(QTest::qWaitFor([&] { return unitsShown(page) == 2; }, kHang), "no first page");
        QFile first(page);
        QVERIFY(first.open(QIODevice::ReadOnly));
        QVERIFY(first.readAll().contains("http-equiv=\"refresh\" content=\"1\""));
        first.close();

        // The page's second version shows what the store holds by then.
        QVERIFY2(recordUnits(store, 3, 3, &why), qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return unitsShown(page) == 5; }, kHang), "the page was not rewritten");

        QCOMPARE(::kill(pid_t(live.processId()), signal), 0);
        QVERIFY(live.waitForFinished(kHang));
        QCOMPARE(live.exitStatus(), QProcess::NormalExit);
        QCOMPARE(live.exitCode(), exitCode);
        QCOMPARE(unitsShown(page), 5);
        onlyThePage(path(QStringLiteral("pages")));
        const QByteArray err = live.readAllStandardError();
        QVERIFY2(err.contains(signal == SIGTERM ? "SIGTERM" : "Ctrl-C"), err.constData());
    }

    // The server gone during --every: the last page stays whole, the
    // failure is said, and once the server is back the page follows again.
    void storeDownKeepsTheLastPage()
    {
        if (!m_pgUnavailable.isEmpty())
            QSKIP(qPrintable(m_pgUnavailable));
        const QString store = QStringLiteral("postgresql:///%1?host=%2&user=%3").arg(m_pg.database(), m_pg.host(), m_pg.user());
        EXPECT_EXIT(uvccap({"store", "init", store}), 0);
        QString why;
        QVERIFY2(recordUnits(store, 1, 4, &why), qPrintable(why));
        const QString page = path(QStringLiteral("pages/report.html"));
        QProcess live;
        live.start(binPath(QStringLiteral("uvccap")), {"station", "report", store, "--html", page, "--every", "1"});
        QVERIFY(live.waitForStarted());
        QVERIFY2(QTest::qWaitFor([&] { return unitsShown(page) == 4; }, kHang), "no first page");

        QVERIFY2(m_pg.stopServer(), qPrintable(m_pg.error()));
        QByteArray err;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += live.readAllStandardError();
                         return err.contains("the last page is kept");
                     },
                     kHang),
                 err.constData());
        QCOMPARE(unitsShown(page), 4);
        onlyThePage(path(QStringLiteral("pages")));
        QCOMPARE(live.state(), QProcess::Running);

        QVERIFY2(m_pg.startServer(), qPrintable(m_pg.error()));
        QVERIFY2(recordUnits(store, 5, 2, &why), qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return unitsShown(page) == 6; }, kHang), "the page did not follow the store again");

        QCOMPARE(::kill(pid_t(live.processId()), SIGTERM), 0);
        QVERIFY(live.waitForFinished(kHang));
        QCOMPARE(live.exitCode(), 143);
        QCOMPARE(unitsShown(page), 6);
    }
};

QTEST_GUILESS_MAIN(TestReportLive)
#include "test_report_live.moc"
