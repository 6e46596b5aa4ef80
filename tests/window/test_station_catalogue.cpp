// The station view's Simplified Chinese catalogue against the view's texts:
// every text its sources give tr() has a translation of its own, every word
// table comes out in Chinese, and Qt's own texts come from Qt's catalogue.
#include "window/station/station_view.h"

#include "core/station/scan.h"
#include "core/station/unit_record.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using namespace stationview;

namespace {

const char *const kContext = "stationview::StationView";

// Whether `text` holds a CJK ideograph or Chinese punctuation ("%1：%2"):
// a text that came out in Chinese.
bool chinese(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
    });
}

// The texts lupdate finds in the view's sources now: what the catalogue must
// hold, whether or not anyone ran scripts/update-translations.
QStringList sourceTexts(QString *why)
{
    QTemporaryDir dir;
    const QString ts = dir.filePath(QStringLiteral("fresh.ts"));
    const QString root = QStringLiteral(UVCCAP_SOURCE_DIR);
    QStringList arguments{QStringLiteral("-silent"), QStringLiteral("-no-obsolete")};
    for (const char *file : {"window/station/station_view.h", "window/station/station_view.cpp",
                             "window/station/station_model.h", "window/station/station_model.cpp",
                             "core/station/steps.cpp"})
        arguments << root + QLatin1Char('/') + QLatin1String(file);
    arguments << QStringLiteral("-ts") << ts;
    QProcess lupdate;
    lupdate.start(QStringLiteral(UVCCAP_LUPDATE), arguments);
    if (!lupdate.waitForFinished(120000) || lupdate.exitCode() != 0) {
        *why = QStringLiteral("lupdate failed: %1 %2")
                   .arg(lupdate.errorString(), QString::fromLocal8Bit(lupdate.readAllStandardError()));
        return {};
    }
    QFile file(ts);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("lupdate wrote no %1").arg(ts);
        return {};
    }
    QStringList texts;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("source"))
            texts << xml.readElementText();
    }
    if (xml.hasError())
        *why = QStringLiteral("cannot read lupdate's %1: %2").arg(ts, xml.errorString());
    return texts;
}

station::ScanPlan boardId()
{
    station::ScanPlan scan;
    scan.label = QStringLiteral("Board ID");
    scan.pattern = QStringLiteral("^[A-Z0-9-]{6,20}$");
    scan.labels = {{QStringLiteral("en"), QStringLiteral("Board ID")}, {QStringLiteral("zh_CN"), QStringLiteral("板号")}};
    return scan;
}

} // namespace

class TestStationCatalogue : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(loadTranslation(QStringLiteral("zh_CN")));
        QCOMPARE(viewLanguage(), QStringLiteral("zh_CN"));
    }

    // A text added to the view without its translation fails here, by its
    // words: the list is what to translate.
    void everySourceTextIsTranslated()
    {
        QString why;
        const QStringList texts = sourceTexts(&why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // The view has dozens of texts: a run that found few read the wrong files.
        QVERIFY2(texts.size() > 80, qPrintable(QString::number(texts.size())));
        QStringList untranslated;
        for (const QString &text : texts) {
            const QString shown = QCoreApplication::translate(kContext, text.toUtf8().constData());
            if (shown.isEmpty() || shown == text || !chinese(shown))
                untranslated << text;
        }
        QVERIFY2(untranslated.isEmpty(),
                 qPrintable(QStringLiteral("not in the catalogue:\n") + untranslated.join(QLatin1Char('\n'))));
    }

    // What the word tables give for every state, banner and failure kind
    // comes out in Chinese: a text put together outside tr() shows here.
    void everyWordTableIsInChinese()
    {
        QStringList english;
        const auto check = [&](const QString &what, const QString &words) {
            if (!chinese(words))
                english << what + QLatin1String(": ") + words;
        };
        for (State state : {State::NotReady, State::Ready, State::Running, State::Pass, State::Fail, State::Stopped})
            check(QStringLiteral("state %1").arg(int(state)), stateWords(state));
        // Every banner; the device lock's refusal either way, and a stopped
        // station for every kind of failure the core reports.
        for (int kind = int(BannerKind::CloseRefused); kind <= int(BannerKind::KioskCloseRefused); ++kind) {
            for (const bool busy : {false, true}) {
                Banner banner;
                banner.kind = BannerKind(kind);
                banner.detail = QStringLiteral("ST40-00000100");
                banner.busy = busy;
                banner.scan = QStringLiteral("ab-12");
                banner.scanPlan = boardId();
                banner.problems = {station::PlanProblem{QStringLiteral("model"), QString(), QStringLiteral("unknown model")}};
                check(QStringLiteral("banner %1").arg(kind), bannerWords(banner));
            }
        }
        for (int failure = int(station::FailureKind::None); failure <= int(station::FailureKind::NotPrepared); ++failure) {
            Banner stopped;
            stopped.kind = BannerKind::StationStopped;
            stopped.failure = station::FailureKind(failure);
            stopped.detail = QStringLiteral("cannot reach the store");
            check(QStringLiteral("station stopped by %1").arg(failure), bannerWords(stopped));
        }
        for (Guarded action : {Guarded::StopLine, Guarded::Close, Guarded::LeaveKiosk, Guarded::ResetCounts, Guarded::TestAgain})
            check(QStringLiteral("PIN for %1").arg(int(action)), pinPurposeWords(action));
        for (int k = 0; k == 0 || station::unitFailureKindName(station::UnitFailureKind(k)) != QLatin1String("none"); ++k)
            check(station::unitFailureKindName(station::UnitFailureKind(k)),
                  failureWords({station::UnitFailureKind(k), {QStringLiteral("rx.h_active")}, station::FailureKind::None}));
        for (station::FailureKind store : {station::FailureKind::StoreUnreachable, station::FailureKind::StoreRefused,
                                           station::FailureKind::StoreBusy, station::FailureKind::StoreFailed,
                                           station::FailureKind::StoreCommitUnknown, station::FailureKind::SerialsExhausted,
                                           station::FailureKind::NoKeyLeft, station::FailureKind::KeyUnusable})
            check(QStringLiteral("store %1").arg(int(store)),
                  failureWords({station::UnitFailureKind::Store, {}, store}));
        for (const char *key : {"", "model", "expect", "serial", "scan", "start", "checks", "measure", "store", "log",
                                "hdcp_keys", "mcu_image", "capture_image", "edid", "edid_mode", "default_slot", "reboot",
                                "simulated_device", "supervisor", "sound", "a_key_no_plan_has"})
            check(QStringLiteral("plan key \"%1\"").arg(QLatin1String(key)),
                  problemWords({QLatin1String(key), QString(), QStringLiteral("wrong")}));
        check(QStringLiteral("counts"), countsWords(Counts{}));
        check(QStringLiteral("next board"), nextBoardWords(QStringLiteral("AB-120035")));
        check(QStringLiteral("step"), stepWords(QStringLiteral("connect")));
        QVERIFY2(english.isEmpty(), qPrintable(english.join(QLatin1Char('\n'))));
    }

    // The refusal names what was scanned and the plan's label in the view's
    // language, and keeps the pattern on one line.
    void scanRefusalInTheViewsLanguage()
    {
        Banner banner;
        banner.kind = BannerKind::ScanRefused;
        banner.scan = QStringLiteral("ab-12");
        banner.scanPlan = boardId();
        banner.detail = QStringLiteral("\"ab-12\" is not a Board ID: it does not match ^[A-Z0-9-]{6,20}$");
        const QStringList lines = bannerWords(banner).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("ab-12 不是有效的板号"));
        QVERIFY(!lines.value(2).contains(banner.scanPlan.pattern)); // joined, so never broken
        QCOMPARE(QString(lines.value(2)).remove(QChar(0x2060)), banner.detail);
        QCOMPARE(scanLabelWords(boardId()), QStringLiteral("板号"));
        station::ScanPlan plain;
        plain.label = QStringLiteral("Board ID");
        QCOMPARE(scanLabelWords(plain), QStringLiteral("Board ID")); // a plain label stays as given
    }

    // The buttons and menus Qt draws itself (the scan field's menu) come from
    // Qt's own catalogue, which scripts/test installs.
    void qtsOwnTextsFromQtsCatalogue()
    {
        for (const char *text : {"&Copy", "&Paste", "Select All"}) {
            const QString shown = QCoreApplication::translate("QLineEdit", text);
            QVERIFY2(chinese(shown), qPrintable(QLatin1String(text) + QLatin1String(" -> ") + shown));
        }
    }
};

QTEST_MAIN(TestStationCatalogue)
#include "test_station_catalogue.moc"
