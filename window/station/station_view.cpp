/*
 * Shows a test station's line to its operator and runs it: keys, scans, buttons and signals go to
 * a model, the model answers with a Command, perform() carries it out and render() redraws the
 * widgets from the model. Units are tested by an engine on a worker thread, whose reports come
 * back through a relay object as queued signals, so model and widgets are touched on the view's
 * own thread alone. The two threads share the read plan and a stop control that carries stop
 * requests and scans; the plan may be replaced only after the worker has ended. A second thread
 * polls the fixture after a pass until the unit is taken off. Around this stand the functions that
 * turn states, banners, failures and plan problems into translated sentences.
 */
#include "window/station/station_view.h"

#include "core/station/steps.h"

#include "core/device/connect.h"
#include "core/device/device_lock.h"
#include "core/process/stop_signals.h"
#include "core/station/statistics.h"

#include <QApplication>
#include <QAudioDeviceInfo>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QResizeEvent>
#include <QSoundEffect>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>

// The view's sounds are compiled into the program's static library: its
// resources are registered by name, outside any namespace.
static void registerStationResources()
{
    // A linker may drop the resource object of a static library that nothing refers to; this call
    // is that reference. The qrc:/station paths of the sounds need it to have run before they are
    // loaded.
    Q_INIT_RESOURCE(station);
}

namespace stationview {

// The threshold is info, so the notes below on a missing Qt catalogue or audio device are logged
// by default.
Q_LOGGING_CATEGORY(lcStationView, "uvccap.station", QtInfoMsg)

namespace {

// The language the view's texts and the plan's labels are shown in.
QString &shownLanguage()
{
    // A function's static is made on first use, whatever the order in which other statics are set
    // up. It has no lock: read and write it on the view's thread.
    static QString language = QStringLiteral("en");
    return language;
}

} // namespace

// Until loadTranslation has found a catalogue this stays "en"; afterwards it is the locale's full
// name, such as "de_DE", even where the argument was just "de" or empty.
QString viewLanguage()
{
    return shownLanguage();
}

// An empty language means the system's own. Call it before a StationView is made: build()
// translates the fixed texts of buttons and headers once, and they do not follow a later change.
// False means no catalogue of the view was found, and the shown language is then left as it was.
bool loadTranslation(const QString &language)
{
    // The application keeps only a pointer to an installed translator, so both have to outlive
    // this call.
    static QTranslator translator;
    static QTranslator qtTranslator;
    const QLocale locale = language.isEmpty() ? QLocale::system() : QLocale(language);
    // Qt goes from the exact name to the general one: for de_DE it looks for uvc-capture_de_DE.qm
    // and then uvc-capture_de.qm, beside the program.
    if (!translator.load(locale, QStringLiteral("uvc-capture"), QStringLiteral("_"), QCoreApplication::applicationDirPath()))
        return false;
    QCoreApplication::installTranslator(&translator);
    shownLanguage() = locale.name();
    // Qt's own texts (the buttons of its widgets) come from Qt's catalogue,
    // which the package only recommends: without it they stay English.
    const QString qtFolder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // A miss here is logged but does not fail the call, since the view's own texts are already
    // translated.
    if (qtTranslator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), qtFolder))
        QCoreApplication::installTranslator(&qtTranslator);
    else
        qCInfo(lcStationView).noquote()
            << QStringLiteral("Qt's own texts stay in English: no qtbase catalogue for %1 in %2 (install qttranslations5-l10n)")
                   .arg(locale.name(), qtFolder);
    // The package only suggests a CJK font: without one the view would show
    // its texts as boxes, and the log is where a plant's IT looks.
    if (locale.language() == QLocale::Chinese && QFontDatabase().families(QFontDatabase::SimplifiedChinese).isEmpty())
        qCWarning(lcStationView).noquote()
            << QStringLiteral("no installed font covers the station view's Chinese texts, which show as boxes: "
                              "install fonts-noto-cjk or fonts-wqy-microhei");
    return true;
}

// A step's words from the step table, in the operator's language.
QString stepWords(const QString &step)
{
    // A step the table has no words for is shown by its internal name, so that it still appears.
    const char *words = station::stepWordsFor(step);
    return words ? StationView::tr(words) : step;
}

// Blocks the calling thread until a scan is there or a stop is asked. On false nothing is written
// to *scan, so the caller may read it only after true.
bool ViewControl::nextScan(QString *scan)
{
    QMutexLocker lock(&m_mutex);
    // A loop rather than a single test, because a wait can end by its timeout or by a stop with no
    // scan given.
    while (m_pending.isEmpty()) {
        // The stop flag is looked at only while no scan is pending: a scan given before the stop
        // is still handed out, and the next call returns false.
        if (m_stop.load())
            return false;
        // The wait lets go of the mutex while it sleeps, so giveScan() and request() can get in.
        // Without a wake it ends after 200 ms and the loop looks at both conditions again.
        m_scanGiven.wait(&m_mutex, 200);
    }
    *scan = m_pending;
    // Emptied under the same lock as the read, so one scan is handed out once.
    m_pending.clear();
    return true;
}

// Asks the line to end; it neither interrupts the worker nor waits for it.
void ViewControl::request()
{
    // The flag is set before the mutex is taken. A worker that has just tested the flag still
    // holds the mutex until it sleeps, so the wake below cannot fall between its test and its
    // wait.
    m_stop.store(true);
    QMutexLocker lock(&m_mutex);
    m_scanGiven.wakeAll();
}

// Makes the control ready for another line. The previous worker must have ended first, or it could
// miss its stop; without this call a new line would see the old stop at once, or take a scan meant
// for the line before.
void ViewControl::clear()
{
    m_stop.store(false);
    m_again.store(false);
    QMutexLocker lock(&m_mutex);
    m_pending.clear();
}

// There is one place for a scan, not a queue: if "A1" and then "B2" are given before the worker
// takes any, nextScan() returns "B2" and "A1" is gone.
void ViewControl::giveScan(const QString &scan)
{
    QMutexLocker lock(&m_mutex);
    m_pending = scan;
    m_scanGiven.wakeAll();
}

// Looks at the scan without taking it. The mutex is needed because the worker may be emptying the
// string at the same moment.
QString ViewControl::pendingScan() const
{
    QMutexLocker lock(&m_mutex);
    return m_pending;
}

namespace {

// Turns the engine's calls on the worker thread into signals, which reach the
// view queued on its own thread.
class Relay : public QObject, public station::Listener {
    Q_OBJECT
public:
    // These overrides run on the engine's thread, so they do nothing but emit: touching a widget
    // or the model here would race with the view.
    void unitStarted(int number) override { emit started(number); }
    void stepStarted(const QString &step) override { emit stepBegan(step); }
    void progress(int percent, const QString &text) override { emit progressed(percent, text); }
    void stepEnded(const QString &step, station::StepOutcome outcome, qint64 ms, const QString &text) override
    {
        // The outcome travels as an int, a type Qt can queue without registration; onStepEnded()
        // turns it back into the enum.
        emit stepFinished(step, int(outcome), ms, text);
    }
    // The record is copied into the queued event, so the engine may go on to its next unit while
    // the view still reads this one. Its type has to be registered, which launchLine() does.
    void unitEnded(int, const station::UnitRecord &record) override { emit finished(record); }
    void serialKnown(const QString &serial) override { emit serialRead(serial); }
    void waiting(station::Wait wait) override { emit waitBegan(int(wait)); }

signals:
    void started(int number);
    void stepBegan(const QString &step);
    void progressed(int percent, const QString &text);
    void stepFinished(const QString &step, int outcome, qint64 ms, const QString &text);
    void finished(const station::UnitRecord &record);
    void serialRead(const QString &serial);
    // The one signal with no Listener call behind it: the worker emits it itself in launchLine(),
    // also when the engine could not be prepared.
    void lineEnded(int failureKind, const QString &failure, const QString &noUnit);
    void waitBegan(int wait);
};

// Used in two ways by renderStatus(): as the background of the status area for PASS and FAIL, and
// as the colour of the text for the other states.
QString stateColour(State state)
{
    switch (state) {
    case State::Pass: return QStringLiteral("#1b7f2a");
    case State::Fail: return QStringLiteral("#b3161b");
    case State::Running: return QStringLiteral("#1f4e99");
    case State::Stopped: return QStringLiteral("#8a5a00");
    case State::Ready:
    case State::NotReady: break;
    }
    return QStringLiteral("#444444");
}

// There is no default case, so a compiler can point out an outcome added to the enum but not here.
// The empty string is left for a number that matches none of them.
QString outcomeWords(station::StepOutcome outcome)
{
    switch (outcome) {
    case station::StepOutcome::Done: return StationView::tr("done");
    case station::StepOutcome::Skipped: return StationView::tr("skipped");
    case station::StepOutcome::Failed: return StationView::tr("FAILED");
    }
    return QString();
}

// Takes milliseconds and keeps one decimal: 12340 becomes "12.3 s".
QString seconds(double ms)
{
    return StationView::tr("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

// Minutes are not carried into hours: 125 gives "2:05" and 3661 gives "61:01". The seconds are
// padded with a zero to two digits.
QString minutesAndSeconds(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The share is a fraction of one, so 0.985 gives "98.5%". No value gives "-", which keeps a yield
// that is not known apart from a yield of 0.0%.
QString percentWords(const std::optional<double> &share)
{
    return share ? QStringLiteral("%1%").arg(100.0 * *share, 0, 'f', 1) : QStringLiteral("-");
}

// The banners that say why the line stopped: under STOPPED they are the
// status's own words, not a banner as well.
bool saysWhyStopped(BannerKind kind)
{
    // renderStatus() and renderBanners() both ask this, one to take such a banner and the other to
    // leave it out. A kind added here moves from the banner strip to the status area while the
    // state is Stopped.
    return kind == BannerKind::LineStopped || kind == BannerKind::StationStopped;
}

} // namespace

namespace {

// What an entry's %1 is filled with.
enum class FailureArgument { None, Names, FirstName };

// The words are kept untranslated, because the table is a compile-time constant and the translator
// is installed at run time; failureWords() translates them on each look-up. The context in
// QT_TRANSLATE_NOOP has to stay the qualified class name, or StationView::tr() finds no
// translation. An entry whose argument is not None needs a %1 in its words.
struct FailureInstruction {
    station::UnitFailureKind kind;
    FailureArgument argument;
    const char *words;
};

// One instruction per way a unit fails, said so that the operator can act on
// it; the record's text stays below it as the engineer's detail.
constexpr FailureInstruction kFailureInstructions[] = {
    {station::UnitFailureKind::Disconnected, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit was disconnected: check its cable and test it again")},
    {station::UnitFailureKind::NoUnit, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "No unit answers on the fixture: check its cable and test it again")},
    {station::UnitFailureKind::NoSignal, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "No input signal: check the cable")},
    {station::UnitFailureKind::OutOfLimits, FailureArgument::Names,
     QT_TRANSLATE_NOOP("stationview::StationView", "Out of limits: %1. Set the unit aside")},
    {station::UnitFailureKind::FirmwareRefused, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit refused its firmware: set the unit aside")},
    {station::UnitFailureKind::ImageTooLarge, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The plan's MCU firmware does not fit this unit: call the line's engineer")},
    {station::UnitFailureKind::WrongVersion, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit does not report what the plan expects: set the unit aside")},
    {station::UnitFailureKind::SerialUnread, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit's serial number cannot be read: set the unit aside")},
    {station::UnitFailureKind::SerialNotOurs, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView",
                       "The unit carries a serial number this line never gave: set it aside and call the line's engineer")},
    {station::UnitFailureKind::SerialRefused, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit refused its serial number: set the unit aside")},
    {station::UnitFailureKind::KeyRefused, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit refused its HDCP key: set the unit aside")},
    {station::UnitFailureKind::Record, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The unit's record cannot be kept: call the line's engineer")},
    {station::UnitFailureKind::Interrupted, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "The station stopped during the test: test the unit again")},
    {station::UnitFailureKind::BoardMismatch, FailureArgument::FirstName,
     QT_TRANSLATE_NOOP("stationview::StationView", "This unit was recorded as board %1")},
    {station::UnitFailureKind::FileUnreadable, FailureArgument::None,
     QT_TRANSLATE_NOOP("stationview::StationView", "A file of the plan cannot be read: call the line's engineer")},
};

// Shared by the two tables below. It has no argument field, so none of their words may hold a %1.
struct StoreInstruction {
    station::FailureKind kind;
    const char *words;
};

// A store that failed the unit, by what the operator can do about it.
constexpr StoreInstruction kStoreInstructions[] = {
    {station::FailureKind::StoreUnreachable,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store cannot be reached: call the line's engineer")},
    {station::FailureKind::StoreCommitUnknown,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store cannot be reached: call the line's engineer")},
    {station::FailureKind::StoreRefused,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store refused this station: call the line's engineer")},
    {station::FailureKind::StoreBusy,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store is busy: test the unit again")},
    {station::FailureKind::SerialsExhausted,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line has no serial numbers left: call the line's engineer")},
    {station::FailureKind::NoKeyLeft,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line has no HDCP keys left: call the line's engineer")},
    {station::FailureKind::KeyUnusable,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's HDCP key cannot be used: call the line's engineer")},
};

// A line stopped by what failed outside the unit, where the store's own
// words above do not say it.
constexpr StoreInstruction kStopInstructions[] = {
    {station::FailureKind::RecordFailed,
     QT_TRANSLATE_NOOP("stationview::StationView", "The record file cannot be written: call the line's engineer")},
    {station::FailureKind::StoreMissing,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store is not set up: call the line's engineer")},
    {station::FailureKind::StoreNoSchema,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store is not set up: call the line's engineer")},
    {station::FailureKind::StoreWrongVersion,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store is of another version: call the line's engineer")},
    {station::FailureKind::StoreWrongRole,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store is not set up: call the line's engineer")},
    {station::FailureKind::StoreNoDriver,
     QT_TRANSLATE_NOOP("stationview::StationView", "This station cannot open the line's store: call the line's engineer")},
    {station::FailureKind::StoreExposed,
     QT_TRANSLATE_NOOP("stationview::StationView", "The line's store can be read by others: call the line's engineer")},
};

// The sentence for a failure kind that neither table lists, so that the operator is still told
// whom to call.
const char *const kStoreFailed =
    QT_TRANSLATE_NOOP("stationview::StationView", "The line's store failed: call the line's engineer");
// A record written before failures were kept by kind.
const char *const kUnitFailed = QT_TRANSLATE_NOOP("stationview::StationView", "The unit failed: set the unit aside");

// The first entry of the kind wins. StoreBusy, for one, gives the sentence that ends in "test the
// unit again", while a kind without an entry gives kStoreFailed; the result is not empty in either
// case.
QString storeInstruction(station::FailureKind kind)
{
    for (const StoreInstruction &entry : kStoreInstructions)
        if (entry.kind == kind)
            return StationView::tr(entry.words);
    return StationView::tr(kStoreFailed);
}

// Why the line stopped, by what failed.
QString stopInstruction(station::FailureKind kind)
{
    // Two tables are tried in turn: RecordFailed is found in this one, StoreBusy is not and gets
    // its words from storeInstruction(), which also has the general sentence for the rest.
    for (const StoreInstruction &entry : kStopInstructions)
        if (entry.kind == kind)
            return StationView::tr(entry.words);
    return storeInstruction(kind);
}

// Characters a line is never broken between: a pattern is read whole.
QString unbreakable(const QString &text)
{
    // "AB1" comes back with a joiner after A and another after B: one fewer than there are
    // characters, none at the ends. The result is for showing only, since it no longer equals the
    // text it was made from.
    QString joined;
    for (const QChar c : text) {
        if (!joined.isEmpty())
            joined += QChar(0x2060); // WORD JOINER
        joined += c;
    }
    return joined;
}

// The key is compared whole and with its case against a problem's key, as Latin-1, so an entry has
// to be spelled as the plan's reader reports it.
struct PlanSubject {
    const char *key;
    const char *words;
};

// What each key of the plan is about, as the operator (or the engineer they
// call) reads it; the problem's own text follows in English.
constexpr PlanSubject kPlanSubjects[] = {
    {"", QT_TRANSLATE_NOOP("stationview::StationView", "The plan")},
    {"model", QT_TRANSLATE_NOOP("stationview::StationView", "The unit's model")},
    {"expect", QT_TRANSLATE_NOOP("stationview::StationView", "The firmware versions expected")},
    {"serial", QT_TRANSLATE_NOOP("stationview::StationView", "The serial numbers")},
    {"scan", QT_TRANSLATE_NOOP("stationview::StationView", "The board's scan")},
    {"start", QT_TRANSLATE_NOOP("stationview::StationView", "How units start")},
    {"checks", QT_TRANSLATE_NOOP("stationview::StationView", "The measurements")},
    {"measure", QT_TRANSLATE_NOOP("stationview::StationView", "The measurements")},
    {"store", QT_TRANSLATE_NOOP("stationview::StationView", "The line's store")},
    {"log", QT_TRANSLATE_NOOP("stationview::StationView", "The record file")},
    {"hdcp_keys", QT_TRANSLATE_NOOP("stationview::StationView", "The HDCP keys")},
    {"mcu_image", QT_TRANSLATE_NOOP("stationview::StationView", "The MCU firmware")},
    {"capture_image", QT_TRANSLATE_NOOP("stationview::StationView", "The capture firmware")},
    {"edid", QT_TRANSLATE_NOOP("stationview::StationView", "The EDID tables")},
    {"edid_mode", QT_TRANSLATE_NOOP("stationview::StationView", "The EDID mode")},
    {"default_slot", QT_TRANSLATE_NOOP("stationview::StationView", "The default EDID slot")},
    {"reboot", QT_TRANSLATE_NOOP("stationview::StationView", "The restart")},
    {"simulated_device", QT_TRANSLATE_NOOP("stationview::StationView", "The simulated device")},
    {"supervisor", QT_TRANSLATE_NOOP("stationview::StationView", "The supervisor's PIN")},
    {"sound", QT_TRANSLATE_NOOP("stationview::StationView", "The sounds")},
};

} // namespace

// Turns a failure into one sentence for the operator. The result is translated at the moment of
// the call, from the kind and its names; the record's English text is not used.
QString failureWords(const station::UnitFailure &failure)
{
    // Store has no entry in the table below: without this branch it would fall through to the
    // general sentence, and what failed in the store would be lost.
    if (failure.kind == station::UnitFailureKind::Store)
        return storeInstruction(failure.store);
    // Kinds not listed leave the loop without a match and get kUnitFailed.
    for (const FailureInstruction &entry : kFailureInstructions) {
        if (entry.kind != failure.kind)
            continue;
        const QString words = StationView::tr(entry.words);
        switch (entry.argument) {
        case FailureArgument::None: return words;
        // With two names, a and b, the sentence reads "Out of limits: a, b. Set the unit aside".
        case FailureArgument::Names: return words.arg(failure.names.join(QStringLiteral(", ")));
        // value(0) gives an empty string for an empty list, where an index would be out of range.
        case FailureArgument::FirstName: return words.arg(failure.names.value(0));
        }
    }
    return StationView::tr(kUnitFailed);
}

// Puts a translated subject before the problem's own text: the key "edid" gives "The EDID tables:
// " and then the text. Both markers are filled by one arg() call, so a %1 or %2 inside a problem's
// text is shown as written and not replaced.
QString problemWords(const station::PlanProblem &problem)
{
    for (const PlanSubject &entry : kPlanSubjects)
        if (problem.key == QLatin1String(entry.key))
            return StationView::tr("%1: %2").arg(StationView::tr(entry.words), problem.text);
    // A key the plan does not know: its name is all there is to say.
    return StationView::tr("%1: %2").arg(StationView::tr("The plan's key \"%1\"").arg(problem.key), problem.text);
}

// The label comes from the plan, not from the catalogue; the language only selects which of the
// plan's labels is used.
QString scanLabelWords(const station::ScanPlan &scan)
{
    return scan.labelFor(viewLanguage());
}

QString stateWords(State state)
{
    switch (state) {
    case State::NotReady: return StationView::tr("NOT READY");
    case State::Ready: return StationView::tr("READY");
    case State::Running: return StationView::tr("RUNNING");
    case State::Pass: return StationView::tr("PASS");
    case State::Fail: return StationView::tr("FAIL");
    case State::Stopped: return StationView::tr("STOPPED");
    }
    return QString();
}

// Builds a banner's sentence from its kind and just the fields that kind uses: writing, scan and
// scanPlan, detail, failure, problems or busy. Some kinds give several lines joined by a newline,
// so the label that shows them must be able to grow.
QString bannerWords(const Banner &banner)
{
    switch (banner.kind) {
    case BannerKind::CloseRefused: return StationView::tr("A unit is running: wait for its end before closing.");
    case BannerKind::ClosingAfterUnit: return StationView::tr("Closing once this unit has ended");
    case BannerKind::StopsAfterUnit:
        // A Stop asked for during a firmware write gets its own sentence, so the operator knows
        // why the line goes on for a while.
        return banner.writing ? StationView::tr("The line stops after this unit: its firmware write is running")
                              : StationView::tr("The line stops after this unit");
    case BannerKind::LineStopping: return StationView::tr("The line is stopping");
    case BannerKind::ScanRefused:
    {
        const QString label = scanLabelWords(banner.scanPlan);
        // Scan and label go in by one arg() call. A scan is foreign text: with label "board", a
        // scan "A%2B" stays as it is, whereas two chained calls would turn it into "AboardB".
        const QString refused = banner.scan.isEmpty() ? StationView::tr("Nothing was scanned: scan the %1").arg(label)
                                                      : StationView::tr("%1 is not a %2").arg(banner.scan, label);
        // The engineer's detail stays English; its pattern is never broken across lines.
        QString detail = banner.detail;
        // The replacement works on a copy and only where the pattern occurs literally in the
        // detail; otherwise the detail is shown unchanged.
        if (!banner.scanPlan.pattern.isEmpty())
            detail.replace(banner.scanPlan.pattern, unbreakable(banner.scanPlan.pattern));
        return refused + QLatin1Char('\n') + StationView::tr("Nothing was started. Scan the board again") +
               QLatin1Char('\n') + detail;
    }
    case BannerKind::AlreadyPassed:
        // For this kind the detail identifies the unit and goes into the sentence in brackets; if
        // it is empty, the wording without brackets is used.
        return banner.detail.isEmpty()
                   ? StationView::tr("This unit has passed and is still on the fixture: take it off and connect the next unit")
                   : StationView::tr("This unit (%1) has passed and is still on the fixture: take it off and connect the next unit")
                         .arg(banner.detail);
    case BannerKind::LineStopped: return StationView::tr("The line is stopped. Press Start to go on");
    case BannerKind::StationStopped:
        // stopInstruction() and not storeInstruction(), because a line can also stop for causes
        // outside the store, such as a record file that cannot be written.
        return StationView::tr("The station stopped: %1").arg(stopInstruction(banner.failure)) + QLatin1Char('\n') +
               StationView::tr("Press Start to go on once it is mended");
    case BannerKind::CannotStart: {
        // A heading and then one bullet line for each problem, so a plan with three problems gives
        // four lines.
        QStringList lines{StationView::tr("The station cannot start:")};
        for (const station::PlanProblem &problem : banner.problems)
            lines << QStringLiteral("• ") + problemWords(problem);
        return lines.join(QLatin1Char('\n'));
    }
    case BannerKind::DeviceBusy:
        // busy is decided in launchLine(): true when the lock was refused with no problem
        // reported, false when the locking itself failed. The operator can mend the first, but not
        // the second.
        return banner.busy ? StationView::tr("The device is in use by another program: close that program, then press Start")
                           : StationView::tr("The device cannot be locked against other programs: call the line's engineer");
    case BannerKind::KioskCloseRefused:
        return StationView::tr("The station does not close in full screen: leave full screen first");
    }
    return QString();
}

// The detail that is shown in its own small label. Other kinds that carry a detail, such as
// ScanRefused and AlreadyPassed, have it inside bannerWords() already and would show it twice if
// they were listed here.
QString bannerDetail(const Banner &banner)
{
    switch (banner.kind) {
    case BannerKind::StationStopped:
    case BannerKind::DeviceBusy: return banner.detail;
    default: return QString();
    }
}

QString pinPurposeWords(Guarded action)
{
    switch (action) {
    case Guarded::StopLine: return StationView::tr("Supervisor's PIN to stop the line");
    case Guarded::Close: return StationView::tr("Supervisor's PIN to close the station");
    case Guarded::LeaveKiosk: return StationView::tr("Supervisor's PIN to leave full screen");
    case Guarded::ResetCounts: return StationView::tr("Supervisor's PIN to reset the shift's counts");
    case Guarded::TestAgain: return StationView::tr("Supervisor's PIN to test this unit again");
    }
    return QString();
}

// Each chained arg() fills the lowest marker still left, so the four numbers must stay in the
// order of %1 to %4. The two yields go in together and read "-" while they have no value.
QString countsWords(const Counts &c)
{
    return StationView::tr("Units %1   Passed %2   Failed %3   Retests %4   First-pass yield %5   Yield %6")
        .arg(c.units)
        .arg(c.passed)
        .arg(c.failed)
        .arg(c.retests)
        .arg(percentWords(c.firstPassYield), percentWords(c.yield));
}

QString nextBoardWords(const QString &board)
{
    return StationView::tr("next: %1").arg(board);
}

// The order matters: the sounds' resources are registered and the widgets built before readPlan(),
// which loads the first and writes to the second. With a plan that starts by itself, readPlan()
// launches the worker before this constructor returns; its queued signals wait until the event
// loop runs.
StationView::StationView(const QString &planPath, QWidget *parent)
    : QWidget(parent), m_planPath(planPath)
{
    setObjectName(QStringLiteral("StationView"));
    setWindowTitle(tr("UVC Capture station"));
    registerStationResources();
    // A 1024 x 600 screen leaves about 1024 x 560 inside a window's frame.
    setMinimumSize(960, 540);
    // The view itself has the focus, not the Start (or Stop) button, so that a
    // Space meant to start a unit never stops a line that starts by itself.
    setFocusPolicy(Qt::StrongFocus);
    build();
    setFocus();
    // SIGINT (Ctrl-C in the terminal that started the view) and SIGTERM (a
    // logout, a shutdown) never cut a unit short: the handler only counts the
    // signal, and the view stops the line and closes once the unit on the
    // fixture has ended. A signal ignored at start (a background job) stays ignored.
    process::catchStopSignals(process::Reaction::FinishFirst);
    // A signal handler may not call into Qt, so the count it leaves is polled on the view's
    // thread. A signal is acted on within about 200 ms while the event loop is running.
    auto *signalPoll = new QTimer(this);
    signalPoll->setInterval(200);
    connect(signalPoll, &QTimer::timeout, this, [this] {
        if (process::takeStops())
            stopAndClose();
    });
    signalPoll->start();
    readPlan(planPath);
}

// Unlike a click on the close button, this goes to the model without a closeEvent first; the model
// decides whether there is a line to stop before the window can go.
void StationView::stopAndClose()
{
    perform(m_model.stopAndClose());
    render();
}

// The worker and the watcher both use members of this object, so both are joined before any member
// is destroyed. With a unit on the fixture the wait lasts until the engine returns.
StationView::~StationView()
{
    stopWatching();
    m_stop.request();
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

// Makes the widgets once; what they show and which are visible is set later by readPlan() and
// render(). The object names are fixed and untranslated, so a widget can be found by name in any
// language. scaleFonts() and updateCounts() come at the end because they reach widgets made
// throughout this method.
void StationView::build()
{
    auto *top = new QVBoxLayout(this);

    m_statusArea = new QWidget(this);
    m_statusArea->setObjectName(QStringLiteral("statusArea"));
    // renderStatus() colours this area through its palette, and a plain child widget paints its
    // Window colour only with this set.
    m_statusArea->setAutoFillBackground(true);
    auto *statusLayout = new QVBoxLayout(m_statusArea);
    m_statusWord = new QLabel(m_statusArea);
    m_statusWord->setObjectName(QStringLiteral("statusWord"));
    m_statusWord->setAlignment(Qt::AlignCenter);
    m_statusDetail = new QLabel(m_statusArea);
    m_statusDetail->setObjectName(QStringLiteral("statusDetail"));
    m_statusDetail->setAlignment(Qt::AlignCenter);
    m_statusDetail->setWordWrap(true);
    m_statusBig = new QLabel(m_statusArea);
    m_statusBig->setObjectName(QStringLiteral("statusSerial"));
    m_statusBig->setAlignment(Qt::AlignCenter);
    m_progress = new QProgressBar(m_statusArea);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_nextBoard = new QLabel(m_statusArea);
    m_nextBoard->setObjectName(QStringLiteral("nextBoard"));
    m_nextBoard->setAlignment(Qt::AlignCenter);
    statusLayout->addWidget(m_statusWord);
    statusLayout->addWidget(m_statusDetail);
    // The record's own words under a FAIL, for the line's engineer.
    m_engineerDetail = new QLabel(m_statusArea);
    m_engineerDetail->setObjectName(QStringLiteral("engineerDetail"));
    m_engineerDetail->setAlignment(Qt::AlignCenter);
    m_engineerDetail->setWordWrap(true);
    // The text cannot be selected, so a click on it does not take the focus away from where scans
    // are typed.
    m_engineerDetail->setTextInteractionFlags(Qt::NoTextInteraction);
    m_engineerDetail->hide();
    statusLayout->addWidget(m_engineerDetail);
    statusLayout->addWidget(m_statusBig);
    statusLayout->addWidget(m_progress);
    statusLayout->addWidget(m_nextBoard);
    // Spare height is shared 3 to 2 between the status area and the tables, which are added last
    // with a stretch of 2.
    top->addWidget(m_statusArea, 3);

    // Banners are labels inside the view: they never take the keyboard, so a
    // scan or a Space always reaches the view whatever they say.
    auto *bannerBox = new QWidget(this);
    bannerBox->setAutoFillBackground(true);
    QPalette bannerPalette = bannerBox->palette();
    bannerPalette.setColor(QPalette::Window, QColor(QStringLiteral("#fff1b8")));
    bannerPalette.setColor(QPalette::WindowText, QColor(QStringLiteral("#3d2e00")));
    bannerBox->setPalette(bannerPalette);
    auto *bannerLayout = new QVBoxLayout(bannerBox);
    bannerLayout->setContentsMargins(6, 4, 6, 4);
    bannerLayout->setSpacing(2);
    m_banner = new QLabel(bannerBox);
    m_banner->setObjectName(QStringLiteral("banner"));
    m_banner->setWordWrap(true);
    m_bannerDetail = new QLabel(bannerBox);
    m_bannerDetail->setObjectName(QStringLiteral("bannerDetail"));
    m_bannerDetail->setWordWrap(true);
    m_bannerDetail->hide();
    bannerLayout->addWidget(m_banner);
    bannerLayout->addWidget(m_bannerDetail);
    // The box is hidden and not just its labels, so that no empty coloured strip remains when
    // there is no banner.
    bannerBox->hide();
    m_bannerBox = bannerBox;
    top->addWidget(bannerBox);

    // The supervisor's PIN, asked inside the view: never a dialog, so the
    // keyboard is never held from the unit. Escape or Cancel closes it.
    m_pinPanel = new QFrame(this);
    m_pinPanel->setObjectName(QStringLiteral("pinPanel"));
    m_pinPanel->setFrameShape(QFrame::StyledPanel);
    m_pinPanel->setAutoFillBackground(true);
    QPalette pinPalette = m_pinPanel->palette();
    pinPalette.setColor(QPalette::Window, QColor(QStringLiteral("#dde7f7")));
    pinPalette.setColor(QPalette::WindowText, QColor(QStringLiteral("#10284f")));
    m_pinPanel->setPalette(pinPalette);
    auto *pinLayout = new QVBoxLayout(m_pinPanel);
    pinLayout->setContentsMargins(6, 4, 6, 4);
    pinLayout->setSpacing(2);
    auto *pinRow = new QHBoxLayout;
    m_pinPrompt = new QLabel(m_pinPanel);
    m_pinPrompt->setObjectName(QStringLiteral("pinPrompt"));
    m_pinPrompt->setWordWrap(true);
    m_pinInput = new QLineEdit(m_pinPanel);
    m_pinInput->setObjectName(QStringLiteral("pinInput"));
    m_pinInput->setEchoMode(QLineEdit::Password);
    // As roomy as the scan field: a label scanned while the panel has the focus arrives whole at
    // the model instead of being cut short by the field.
    m_pinInput->setMaxLength(station::kScanMaxLength + 16);
    // Its Enter and Escape are the panel's own: never passed on to the view,
    // where an Enter starts a unit.
    m_pinInput->installEventFilter(this);
    m_pinOk = new QPushButton(tr("OK"), m_pinPanel);
    m_pinOk->setObjectName(QStringLiteral("pinOk"));
    // A click on OK or Cancel leaves the focus in the field, so a Space or Enter afterwards does
    // not press the button again.
    m_pinOk->setFocusPolicy(Qt::NoFocus);
    connect(m_pinOk, &QPushButton::clicked, this, &StationView::onPinEntered);
    m_pinCancel = new QPushButton(tr("Cancel"), m_pinPanel);
    m_pinCancel->setObjectName(QStringLiteral("pinCancel"));
    m_pinCancel->setFocusPolicy(Qt::NoFocus);
    m_pinCancel->setToolTip(tr("Escape"));
    connect(m_pinCancel, &QPushButton::clicked, this, &StationView::onPinCancelled);
    pinRow->addWidget(m_pinPrompt, 1);
    pinRow->addWidget(m_pinInput);
    pinRow->addWidget(m_pinOk);
    pinRow->addWidget(m_pinCancel);
    pinLayout->addLayout(pinRow);
    m_pinMessage = new QLabel(m_pinPanel);
    m_pinMessage->setObjectName(QStringLiteral("pinMessage"));
    m_pinMessage->setWordWrap(true);
    pinLayout->addWidget(m_pinMessage);
    m_pinPanel->hide();
    top->addWidget(m_pinPanel);
    // The wait after a wrong PIN: the panel takes none until it is over.
    m_pinDelay = new QTimer(this);
    m_pinDelay->setObjectName(QStringLiteral("pinDelay"));
    // One shot for each wait: Command::PinWait starts it again with the delay that then applies.
    m_pinDelay->setSingleShot(true);
    connect(m_pinDelay, &QTimer::timeout, this, &StationView::onPinWaitOver);

    m_problems = new QLabel(this);
    m_problems->setObjectName(QStringLiteral("planProblems"));
    m_problems->setWordWrap(true);
    m_problems->hide();
    top->addWidget(m_problems);

    auto *scanRow = new QHBoxLayout;
    m_scanLabel = new QLabel(this);
    m_scanLabel->setObjectName(QStringLiteral("scanLabel"));
    m_scanInput = new QLineEdit(this);
    m_scanInput->setObjectName(QStringLiteral("scanInput"));
    // The field takes 16 characters more than the longest scan. With a limit of exactly
    // kScanMaxLength, a label that is one character too long would be cut and would look like one
    // that fits.
    m_scanInput->setMaxLength(station::kScanMaxLength + 16);
    m_scanLabel->setBuddy(m_scanInput);
    // A scanner types the label and presses Enter: that Enter is the one key.
    connect(m_scanInput, &QLineEdit::returnPressed, this, &StationView::onScanEntered);
    scanRow->addWidget(m_scanLabel);
    scanRow->addWidget(m_scanInput, 1);
    // Label and field stay hidden until readPlan() finds that the plan asks for a scan.
    m_scanLabel->hide();
    m_scanInput->hide();
    top->addLayout(scanRow);

    auto *middle = new QHBoxLayout;
    m_start = new QPushButton(tr("Start"), this);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setToolTip(tr("Space or Enter"));
    connect(m_start, &QPushButton::clicked, this, &StationView::startUnit);
    m_checkAgain = new QPushButton(tr("Check again"), this);
    m_checkAgain->setObjectName(QStringLiteral("checkAgain"));
    m_checkAgain->setToolTip(tr("Enter"));
    connect(m_checkAgain, &QPushButton::clicked, this, &StationView::checkAgain);
    m_checkAgain->hide();
    // A passed unit on the fixture is tested again by this only, never by a key.
    m_testAgain = new QPushButton(tr("Test again"), this);
    m_testAgain->setObjectName(QStringLiteral("testAgain"));
    m_testAgain->setFocusPolicy(Qt::NoFocus);
    connect(m_testAgain, &QPushButton::clicked, this, &StationView::testAgain);
    m_testAgain->hide();
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("counts"));
    m_counts->setWordWrap(true);
    m_resetCounts = new QPushButton(tr("Reset counts"), this);
    m_resetCounts->setObjectName(QStringLiteral("resetCounts"));
    // A focused button is pressed by Space, the key that starts a unit, so this one is left to the
    // mouse.
    m_resetCounts->setFocusPolicy(Qt::NoFocus);
    connect(m_resetCounts, &QPushButton::clicked, this, &StationView::resetCounts);
    m_leaveKiosk = new QPushButton(tr("Leave full screen"), this);
    m_leaveKiosk->setObjectName(QStringLiteral("leaveKiosk"));
    m_leaveKiosk->setFocusPolicy(Qt::NoFocus);
    connect(m_leaveKiosk, &QPushButton::clicked, this, &StationView::leaveKiosk);
    m_leaveKiosk->hide();
    middle->addWidget(m_start);
    middle->addWidget(m_checkAgain);
    middle->addWidget(m_testAgain);
    middle->addWidget(m_counts, 1);
    middle->addWidget(m_resetCounts);
    middle->addWidget(m_leaveKiosk);
    top->addLayout(middle);

    const QStringList steps = station::stepNames();
    auto *tables = new QHBoxLayout;
    // A row's number is the step's place in stepNames(). renderSteps() and showFailedStep() count
    // on this, so the rows must not be sorted or moved.
    m_stepTable = new QTableWidget(int(steps.size()), 3, this);
    m_stepTable->setObjectName(QStringLiteral("steps"));
    m_stepTable->setHorizontalHeaderLabels({tr("Step"), tr("State"), tr("Time")});
    m_stepTable->verticalHeader()->hide();
    m_stepTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_stepTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Comes after the call for the whole header, which would otherwise set this column back to the
    // width of its contents.
    m_stepTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int row = 0; row < steps.size(); ++row) {
        m_stepTable->setItem(row, 0, new QTableWidgetItem(stepWords(steps[row])));
        // Empty items are put in now because renderSteps() writes to item(row, 1) and item(row, 2)
        // without a test for null.
        m_stepTable->setItem(row, 1, new QTableWidgetItem);
        m_stepTable->setItem(row, 2, new QTableWidgetItem);
    }
    // Five columns without a scan; readPlan() inserts a sixth at index 2 when the plan asks for
    // one, and onUnitEnded() puts the scan in the same place.
    m_history = new QTableWidget(0, 5, this);
    m_history->setObjectName(QStringLiteral("history"));
    m_history->setHorizontalHeaderLabels({tr("Time"), tr("Serial number"), tr("Result"), tr("Failed step"), tr("Cycle")});
    m_history->verticalHeader()->hide();
    m_history->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Serial numbers and scans are read whole: every column fits its texts.
    m_history->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_history->horizontalHeader()->setStretchLastSection(true);
    tables->addWidget(m_stepTable, 1);
    tables->addWidget(m_history, 2);
    top->addLayout(tables, 2);
    // On a low screen the steps scroll; a FAIL scrolls to its step, also
    // when the table changes its height.
    m_stepTable->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Its resize events go through eventFilter(), which scrolls back to the failed step.
    m_stepTable->installEventFilter(this);

    // Space and Enter start a unit wherever the focus is, so the tables take none.
    m_stepTable->setFocusPolicy(Qt::NoFocus);
    m_history->setFocusPolicy(Qt::NoFocus);

    // Refreshes the time left once a second. renderStatus() starts it when a unit runs and stops
    // it otherwise.
    m_clockTick = new QTimer(this);
    m_clockTick->setInterval(1000);
    connect(m_clockTick, &QTimer::timeout, this, &StationView::refreshTimeLeft);
    scaleFonts();
    updateCounts();
}

// Sets every size from the window's height and not from the current fonts, so repeated calls do
// not add up.
void StationView::scaleFonts()
{
    // Kept so that resizeEvent() can tell whether the height has changed since the fonts were last
    // set.
    m_scaledFor = height();
    // The sizes drawn for 768 lines, following the window's height; the
    // tables never below the program's own font.
    const double scale = std::clamp(height() / 768.0, 0.72, 2.4);
    // pointSizeF() is -1 for a font whose size was set in pixels; 10 points then stand in for it.
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    QFont word = font();
    word.setPointSizeF(48 * scale);
    word.setBold(true);
    QFont detail = font();
    detail.setPointSizeF(24 * scale);
    QFont small = font();
    // 14.4 points at full scale, but not below the program's font.
    small.setPointSizeF(std::max(base, 24 * scale * 0.6));
    QFont counts = font();
    counts.setPointSizeF(std::max(base, 14 * scale));
    QFont table = font();
    table.setPointSizeF(std::max(base, base * scale));
    for (QWidget *w : {static_cast<QWidget *>(m_statusWord), static_cast<QWidget *>(m_statusBig)})
        w->setFont(word);
    for (QWidget *w : std::initializer_list<QWidget *>{m_statusDetail, m_progress, m_nextBoard, m_banner, m_problems,
                                                       m_scanLabel, m_scanInput, m_start, m_checkAgain, m_testAgain,
                                                       m_pinInput, m_pinOk, m_pinCancel})
        w->setFont(detail);
    m_engineerDetail->setFont(small);
    m_bannerDetail->setFont(small);
    // The PIN panel's words below the status's size: it must not push the steps off a low screen.
    for (QWidget *w : std::initializer_list<QWidget *>{m_counts, m_resetCounts, m_leaveKiosk, m_pinPrompt, m_pinMessage})
        w->setFont(counts);
    for (QTableWidget *t : {m_stepTable, m_history}) {
        t->setFont(table);
        t->horizontalHeader()->setFont(table);
        // Row heights do not follow the font by themselves. The 8 pixels are the room around the
        // text.
        t->verticalHeader()->setDefaultSectionSize(QFontMetrics(table).height() + 8);
    }
    // The steps' table keeps room for a few rows; the status takes what is left.
    m_stepTable->setMinimumHeight(m_stepTable->horizontalHeader()->sizeHint().height() +
                                  3 * m_stepTable->verticalHeader()->defaultSectionSize() + 2 * m_stepTable->frameWidth());
}

void StationView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Width plays no part in the scale, so dragging only a side edge sets no fonts.
    if (height() != m_scaledFor)
        scaleFonts();
}

// Reads the plan, hands it to the model and fits the widgets to it; used at the start and again by
// checkAgain(). Both threads are ended first, which blocks the view until they are done. A plan
// with problems launches nothing: the problems are shown and the Check again button appears.
void StationView::readPlan(const QString &planPath)
{
    stopWatching();
    // The engine of the last line reads the plan until its thread has ended.
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_reading = station::readStationPlan(planPath);
    // Has to come before the problems are copied into the setup, so that what it adds to the
    // reading also keeps the line from starting.
    station::addSimulatedDeviceRefusal(m_reading);
    StationModel::Setup setup;
    setup.problems = m_reading.problems;
    setup.steps = station::stepNames();
    // Handed over even if the plan has problems, unlike the start mode and the scan below, which
    // keep their defaults then.
    setup.supervisor = m_reading.plan.supervisor;
    const bool good = setup.problems.isEmpty();
    if (good) {
        setup.autoStart = m_reading.plan.start == station::StartMode::Auto;
        setup.scan = m_reading.plan.scan;
    }
    // From here on hasScan(), scanPlan() and autoStart() answer for the new plan; the lines below
    // depend on that.
    m_model.planRead(setup);
    setUpSounds(good && m_reading.plan.sound);
    m_checkAgain->setVisible(!good);
    const bool scan = m_model.hasScan();
    m_scanLabel->setVisible(scan);
    m_scanInput->setVisible(scan);
    if (scan) {
        m_scanLabel->setText(tr("%1:").arg(scanLabelWords(*m_model.scanPlan())));
        // The plan can be read more than once. The first time there are 5 columns and one is
        // added; after that there are 6 and the test keeps a second scan column out.
        if (m_history->columnCount() == 5) {
            m_history->insertColumn(2);
            m_history->setHorizontalHeaderItem(2, new QTableWidgetItem(scanLabelWords(*m_model.scanPlan())));
        }
    }
    // A line that starts by itself waits for its first unit at once.
    if (good && m_model.autoStart())
        launchLine(true, QString());
    // Comes before the focus is set, because render() is what enables the scan field, and a
    // disabled field takes no focus.
    render();
    if (scan && m_scanInput->isEnabled())
        m_scanInput->setFocus();
}

// Does nothing while a line is active or the plan already allows one, so a stray key cannot read
// the plan again under a running engine.
void StationView::checkAgain()
{
    if (m_model.lineActive() || m_model.canRun())
        return;
    readPlan(m_planPath);
}

// The one place where the model's answers take effect on threads, timers and the window. It does
// not redraw: its callers call render() afterwards, which shows for example the PIN panel after
// AskPin.
void StationView::perform(Command command)
{
    switch (command) {
    case Command::None:
        break;
    case Command::RunUnit:
        // One unit only, with its scan given at launch; the worker ends after it.
        launchLine(false, m_model.scan());
        break;
    case Command::StartLine:
        // A looping line gets no scan at launch. Its scans follow one by one through GiveScan
        // while the worker runs.
        launchLine(true, QString());
        break;
    case Command::StopLine:
        // The line waits for units until asked: the unit on the fixture (a
        // firmware write included) ends first.
        m_stop.request();
        break;
    case Command::GiveScan:
        m_stop.giveScan(m_model.scan());
        break;
    case Command::CheckAgain:
        checkAgain();
        break;
    case Command::Close:
        close();
        break;
    case Command::AskPin:
        // Only the leftover text is cleared here; the panel is opened by the render() that
        // follows.
        m_pinInput->clear();
        break;
    case Command::PinWait:
        // The delay is the model's, and renderPin() shows the same figure. onPinWaitOver() ends
        // the wait.
        m_pinDelay->start(m_model.pin().currentDelayMs());
        break;
    case Command::LeaveKiosk:
        setKiosk(false);
        break;
    case Command::CountsReset:
        // The history goes with the counts, so the rows left on the screen belong to the counts
        // beside them.
        m_history->setRowCount(0);
        break;
    case Command::TakeAgain:
        if (m_model.hasScan())
            m_stop.giveScan(m_model.scan());
        // Raised after the scan has been put in place, so that a worker which sees the request can
        // already find the scan.
        m_stop.askAgain();
        break;
    }
}

// Changing the window flags hides a window that is on the screen, so both branches end with a call
// that shows it again.
void StationView::setKiosk(bool kiosk)
{
    m_model.setKiosk(kiosk);
    if (kiosk) {
        // No close button (nor any other) on a frame that is not there.
        setWindowFlags((windowFlags() | Qt::Window | Qt::CustomizeWindowHint | Qt::FramelessWindowHint) &
                       ~(Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint | Qt::WindowSystemMenuHint));
        // A screen with no window manager (a bare X server on a line PC)
        // honours no full-screen state: the whole screen's size is asked too.
        if (QScreen *shown = screen())
            setGeometry(shown->geometry());
        showFullScreen();
    } else {
        // Replaces the whole set of flags, which drops the frameless hint and brings the title bar
        // and its buttons back.
        setWindowFlags(Qt::Window);
        showMaximized();
    }
    render();
}

void StationView::testAgain()
{
    perform(m_model.testAgain());
    render();
}

void StationView::resetCounts()
{
    perform(m_model.resetCounts());
    render();
}

void StationView::leaveKiosk()
{
    perform(m_model.leaveKiosk());
    render();
}

// Reached by the OK button and, through eventFilter(), by Enter in the field.
void StationView::onPinEntered()
{
    // The field is disabled during the wait after a wrong PIN; an entry that still gets here is
    // ignored and does not count.
    if (!m_pinInput->isEnabled())
        return;
    const QString typed = m_pinInput->text();
    // Cleared before the model judges the PIN, so it does not stay in the field whatever the
    // answer is.
    m_pinInput->clear();
    perform(m_model.pinEntered(typed));
    render();
}

// The delay timer is left running: closing the panel does not cut short the wait after a wrong
// PIN.
void StationView::onPinCancelled()
{
    m_pinInput->clear();
    m_model.pinCancelled();
    render();
}

void StationView::onPinWaitOver()
{
    m_model.pinWaitOver();
    render();
}

// Shows the gate's state and decides who has the keyboard while the panel is open: the PIN field
// when it takes a PIN, otherwise the scan field or the view.
void StationView::renderPin()
{
    const PinGate &pin = m_model.pin();
    const bool open = pin.isOpen();
    m_pinPanel->setVisible(open);
    if (!open) {
        if (m_pinInput->hasFocus()) {
            if (m_model.hasScan() && m_scanInput->isEnabled())
                m_scanInput->setFocus();
            else
                setFocus();
        }
        return;
    }
    // asked() is dereferenced only past the return above: an open gate has to have an action it
    // was asked for.
    m_pinPrompt->setText(pinPurposeWords(*pin.asked()) + QLatin1Char('\n') +
                         tr("Escape or Cancel closes this panel; a scan still reaches the unit"));
    QStringList message;
    if (pin.wrongPins() > 0)
        message << tr("Wrong PIN (%1)").arg(pin.wrongPins());
    if (pin.waiting())
        message << tr("The next PIN is taken in %1 s").arg((pin.currentDelayMs() + 999) / 1000);
    if (m_model.lastWasNotAPin())
        message << tr("That was not a PIN: a PIN is 4 to 12 digits");
    m_pinMessage->setText(message.join(QLatin1Char('\n')));
    m_pinMessage->setVisible(!message.isEmpty());
    // During the wait the keys go where they would without the panel: a scan
    // is never typed into a field that takes nothing.
    m_pinInput->setEnabled(!pin.waiting());
    m_pinOk->setEnabled(!pin.waiting());
    if (pin.waiting()) {
        if (m_model.hasScan() && m_scanInput->isEnabled())
            m_scanInput->setFocus();
        else
            setFocus();
    } else {
        // Every render() with the panel open brings the focus back here, after updateStartButton()
        // may have given it to the scan field.
        m_pinInput->setFocus();
    }
}

namespace {

// The two sounds, made once and kept for the whole process: Qt 5 waits in a
// QSoundEffect's destructor for its sample cache's loading thread, which may
// never come back (a view closed, the process hung). They are never
// destroyed, so a closing view never waits on them.
struct VerdictSounds {
    // Both pointers are set or both are null, the latter without an audio device. play() relies on
    // this and tests only the pass sound.
    QSoundEffect *pass = nullptr;
    QSoundEffect *fail = nullptr;
};

const VerdictSounds &verdictSounds()
{
    // Runs once for the process, at the first call. An audio device connected after that is not
    // noticed until the program is started again.
    static const VerdictSounds sounds = [] {
        VerdictSounds made;
        // Without a device there is nothing to play on: the verdict is shown alone.
        if (QAudioDeviceInfo::availableDevices(QAudio::AudioOutput).isEmpty()) {
            qCInfo(lcStationView).noquote() << QStringLiteral("no audio device: PASS and FAIL play no sound");
            return made;
        }
        const auto make = [](const char *file) {
            auto *effect = new QSoundEffect;
            effect->setSource(QUrl(QString::fromLatin1(file)));
            // The file is loaded in the background, so an error can show up after make() has
            // returned; this is where it is then logged.
            QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
                if (effect->status() == QSoundEffect::Error)
                    qCInfo(lcStationView).noquote()
                        << QStringLiteral("%1 cannot be played (no audio device?): the verdict is shown without it")
                               .arg(effect->source().toString());
            });
            return effect;
        };
        made.pass = make("qrc:/station/sounds/pass.wav");
        made.fail = make("qrc:/station/sounds/fail.wav");
        return made;
    }();
    return sounds;
}

} // namespace

// The effects are made only when a plan asks for sound, so a silent station never touches the
// audio system here. When sound is turned off the pointers stay, and m_soundOn alone keeps play()
// quiet.
void StationView::setUpSounds(bool on)
{
    m_soundOn = on;
    if (on) {
        m_passSound = verdictSounds().pass;
        m_failSound = verdictSounds().fail;
    }
}

void StationView::play(Sound sound)
{
    if (!m_soundOn)
        return;
    // Noted before the test for a device, so it names the verdict's sound even where nothing can
    // be heard.
    m_lastSound = sound;
    if (!m_passSound)
        return;
    QSoundEffect *effect = sound == Sound::Pass ? m_passSound : m_failSound;
    // An effect that failed to load is skipped; the verdict is on the screen in any case.
    if (effect->status() != QSoundEffect::Error)
        effect->play();
}

// Scrolls only for a FAIL with a unit. It runs after each renderSteps() and after a resize of the
// table, so it must stay cheap and change nothing but the scroll position.
void StationView::showFailedStep()
{
    if (m_model.state() != State::Fail || !m_model.unit())
        return;
    // indexOf() gives -1 for a name that is not in the table, for instance when a failure belongs
    // to no listed step, and the next test then leaves the table where it is.
    const int row = int(m_model.steps().size()) > 0 ? int(station::stepNames().indexOf(m_model.unit()->failedStep)) : -1;
    if (row < 0 || row >= m_stepTable->rowCount())
        return;
    m_stepTable->scrollToItem(m_stepTable->item(row, 0), QAbstractItemView::EnsureVisible);
}

bool StationView::eventFilter(QObject *watched, QEvent *event)
{
    // Put off to the next turn of the event loop: the table has not handled its new size yet, and
    // scrolling now would use the old one. The event itself goes on to the table.
    if (watched == m_stepTable && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, &StationView::showFailedStep);
    if (watched == m_pinInput && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            onPinEntered();
            // True ends the event here. Passed on, the key would reach the view's keyPressEvent().
            return true;
        }
        if (key == Qt::Key_Escape) {
            onPinCancelled();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Redraws everything from the model and keeps no state of its own, so it can be called after any
// change, and more than once. renderPin() stays last: updateStartButton() gives the focus to the
// scan field, and an open PIN panel has to be able to take it back.
void StationView::render()
{
    renderStatus();
    renderSteps();
    renderBanners();
    updateCounts();
    updateStartButton();
    m_testAgain->setVisible(m_model.canTestAgain());
    m_leaveKiosk->setVisible(m_model.kiosk());
    renderPin();
}

// One button serves as Start and Stop; which of the two a press means is decided by the model in
// press(), not by the text set here.
void StationView::updateStartButton()
{
    const bool stoppable = m_model.startIsStop();
    m_start->setText(stoppable ? tr("Stop") : tr("Start"));
    m_start->setToolTip(stoppable ? tr("Stop the line after the unit on the fixture") : tr("Space or Enter"));
    m_start->setEnabled(m_model.startEnabled());
    if (m_model.hasScan()) {
        m_scanInput->setEnabled(m_model.scanEnabled());
        // A scanner types into whatever has the focus: the label field has it
        // whenever it takes a scan.
        if (m_scanInput->isEnabled())
            m_scanInput->setFocus();
    }
}

// Gives the label and the scan as one line, or an empty string if the plan has no scan or nothing
// was scanned.
QString StationView::scanLine(const QString &scan) const
{
    if (!m_model.hasScan() || scan.isEmpty())
        return QString();
    return tr("%1: %2").arg(scanLabelWords(*m_model.scanPlan()), scan);
}

// Collects three texts by state, the detail lines, the large serial number and the engineer's
// line, and then sets every widget of the area. A text that a state does not fill is empty and its
// label is cleared, so nothing remains from the state before.
void StationView::renderStatus()
{
    const State state = m_model.state();
    QStringList detail;
    QString big;
    QString engineer;
    const std::optional<UnitOnFixture> &unit = m_model.unit();
    switch (state) {
    case State::NotReady:
        // Not ready has three causes, each with its own way out: a faulty plan, a lock that could
        // not be made (a DeviceBusy banner with busy false), and a device held by another program.
        if (!m_model.canRun())
            detail << tr("Fix what is listed below, then press Check again");
        else if (std::any_of(m_model.banners().begin(), m_model.banners().end(),
                             [](const Banner &b) { return b.kind == BannerKind::DeviceBusy && !b.busy; }))
            detail << tr("The device cannot be locked now: press Start to try again once it is mended");
        else
            detail << tr("The device is in use elsewhere: press Start to try again");
        break;
    case State::Ready:
        switch (m_model.prompt()) {
        case Prompt::ConnectUnit: detail << tr("Connect the next unit"); break;
        case Prompt::ScanBoard: detail << tr("Scan the board"); break;
        case Prompt::NoUnit: detail << tr("No unit on the fixture (%1). Connect the next unit").arg(m_model.noUnitText()); break;
        case Prompt::TakeOff: detail << tr("Take the unit off the fixture"); break;
        }
        break;
    case State::Running:
        // While a unit runs, its board and serial number may still be unknown; each gets its line
        // once it is there.
        if (unit && !unit->board.isEmpty())
            detail << scanLine(unit->board);
        if (unit && !unit->serial.isEmpty())
            detail << tr("Serial number: %1").arg(unit->serial);
        // Step numbers count from 1, and 0 means that no step has begun. The third of eight steps
        // reads "Step 3 of 8: " and then its words.
        if (m_model.stepNumber() > 0)
            detail << tr("Step %1 of %2: %3").arg(m_model.stepNumber()).arg(m_model.steps().size()).arg(stepWords(m_model.currentStep()));
        else
            detail << tr("Connecting to the unit");
        break;
    case State::Pass:
    case State::Fail:
        if (unit) {
            if (!unit->board.isEmpty())
                detail << scanLine(unit->board);
            if (state == State::Pass) {
                detail << tr("Take the unit off the fixture");
            } else {
                // The operator's instruction goes with the failed step; the record's own text goes
                // apart, into the smaller label below.
                detail << tr("Failed at: %1").arg(stepWords(unit->failedStep)) << failureWords(unit->failure);
                engineer = unit->error;
            }
            big = unit->serial;
        }
        break;
    case State::Stopped:
        // The reason for the stop is shown here as status text. renderBanners() leaves out the
        // same banners in this state, so it is not on the screen twice.
        for (const Banner &banner : m_model.banners())
            if (saysWhyStopped(banner.kind)) {
                detail << bannerWords(banner);
                engineer = bannerDetail(banner);
            }
        break;
    }
    m_statusWord->setText(stateWords(state));
    m_statusDetail->setText(detail.join(QLatin1Char('\n')));
    m_engineerDetail->setText(engineer);
    m_engineerDetail->setVisible(!engineer.isEmpty());
    m_statusBig->setText(big);
    m_statusBig->setVisible(!big.isEmpty());
    m_progress->setVisible(state == State::Running);
    m_progress->setValue(m_model.percent());
    const QString next = m_model.nextBoard();
    m_nextBoard->setText(next.isEmpty() ? QString() : nextBoardWords(next));
    m_nextBoard->setVisible(!next.isEmpty());
    // The clock starts only on the change to Running, which the stopped tick shows. render() is
    // called many times during a unit, and without this test each call would set the elapsed time
    // back to zero.
    if (state == State::Running && !m_clockTick->isActive()) {
        m_unitClock.start();
        m_clockTick->start();
    } else if (state != State::Running) {
        m_clockTick->stop();
    }
    // Called at once as well, so the figure does not wait up to a second for the next tick.
    refreshTimeLeft();
    QPalette palette = m_statusArea->palette();
    const bool filled = state == State::Pass || state == State::Fail;
    // PASS and FAIL fill the whole area with their colour under white text, to be seen from a
    // distance; the other states keep the normal background and colour the words.
    palette.setColor(QPalette::Window, filled ? QColor(stateColour(state)) : palette.color(QPalette::Base));
    palette.setColor(QPalette::WindowText, filled ? QColor(Qt::white) : QColor(stateColour(state)));
    m_statusArea->setPalette(palette);
}

void StationView::renderSteps()
{
    const std::vector<StepRow> &rows = m_model.steps();
    for (int row = 0; row < m_stepTable->rowCount(); ++row) {
        // The model may hold fewer rows than the table, for instance none before the first unit;
        // the rows without an entry are blanked.
        const StepRow *r = std::size_t(row) < rows.size() ? &rows[std::size_t(row)] : nullptr;
        QString state, time;
        if (r && r->running)
            state = tr("running");
        else if (r && r->outcome) {
            // The time is shown only with an outcome. A step that has neither begun nor ended
            // keeps both cells empty.
            state = outcomeWords(*r->outcome);
            time = seconds(r->durationMs);
        }
        m_stepTable->item(row, 1)->setText(state);
        m_stepTable->item(row, 2)->setText(time);
    }
    showFailedStep();
}

// Sorts the banners into their places: plan problems into their own label, reasons for a stop into
// the status area while it says STOPPED, the rest into the coloured box, with details below.
void StationView::renderBanners()
{
    QStringList lines;
    QStringList details;
    QString problems;
    for (const Banner &banner : m_model.banners()) {
        if (banner.kind == BannerKind::CannotStart) {
            problems = bannerWords(banner);
        } else if (!(m_model.state() == State::Stopped && saysWhyStopped(banner.kind))) {
            lines << bannerWords(banner);
            if (const QString detail = bannerDetail(banner); !detail.isEmpty())
                details << detail;
        }
    }
    m_banner->setText(lines.join(QLatin1Char('\n')));
    m_bannerDetail->setText(details.join(QLatin1Char('\n')));
    m_bannerDetail->setVisible(!details.isEmpty());
    m_bannerBox->setVisible(!lines.isEmpty());
    m_problems->setText(problems);
    m_problems->setVisible(!problems.isEmpty());
}

void StationView::updateCounts()
{
    m_counts->setText(countsWords(m_model.counts()));
}

// The field is emptied before the scan is judged, so the next label is not typed on to the end of
// a refused one.
void StationView::onScanEntered()
{
    const QString field = m_scanInput->text();
    m_scanInput->clear();
    perform(m_model.scanned(field));
    render();
}

void StationView::startUnit()
{
    // Text typed but not yet entered is taken along with the press, so the button also works for a
    // code typed by hand.
    const QString field = m_model.hasScan() ? m_scanInput->text() : QString();
    // On a line that starts by itself the button can mean Stop, so the text in the field is left
    // alone there.
    if (m_model.hasScan() && !m_model.autoStart())
        m_scanInput->clear();
    press(Key::StartButton, field);
}

// The common way for the button, Space and Enter. The key is passed on because the model may treat
// them differently.
void StationView::press(Key key, const QString &field)
{
    // What a Stop mid-unit says depends on whether a firmware write runs now.
    m_model.writing(m_stop.isWriting());
    perform(m_model.press(key, field));
    render();
}

// Starts a worker for one unit or for a whole line. The watcher goes first because it opens the
// device, then the lock is taken, then the last worker is joined. If the lock is refused, the
// model is told and nothing is started. plan.model is used without a test, so the plan must have
// been read without problems.
void StationView::launchLine(bool loop, const QString &scan)
{
    stopWatching();
    const station::StationPlan &plan = m_reading.plan;
    const device::DeviceLockResult lock = device::acquireDeviceLock(plan.model->vendorId, plan.model->productId);
    if (!lock.acquired) {
        // The first argument is the banner's busy: a refusal without a problem text means that
        // another program holds the lock.
        m_model.deviceBusy(lock.problem.isEmpty(), device::deviceLockRefusal(plan.model->vendorId, plan.model->productId, lock));
        return;
    }
    // A worker that has reported its end may still be returning. It is joined before the stop
    // control is reset, as it uses the same one.
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_stop.clear();
    m_model.lineLaunched(loop);

    // Made on the view's thread, so the relay belongs to that thread although its methods are
    // called on the worker.
    auto *relay = new Relay;
    connect(relay, &Relay::started, this, &StationView::onUnitStarted, Qt::QueuedConnection);
    connect(relay, &Relay::stepBegan, this, &StationView::onStepStarted, Qt::QueuedConnection);
    connect(relay, &Relay::progressed, this, &StationView::onProgress, Qt::QueuedConnection);
    connect(relay, &Relay::stepFinished, this, &StationView::onStepEnded, Qt::QueuedConnection);
    // Without the registration Qt cannot copy the record into a queued event, and the end of a
    // unit would not reach the view.
    qRegisterMetaType<station::UnitRecord>();
    connect(relay, &Relay::finished, this, &StationView::onUnitEnded, Qt::QueuedConnection);
    connect(relay, &Relay::serialRead, this, &StationView::onSerialKnown, Qt::QueuedConnection);
    connect(relay, &Relay::lineEnded, this, &StationView::onLineEnded, Qt::QueuedConnection);
    connect(relay, &Relay::waitBegan, this, &StationView::onWaiting, Qt::QueuedConnection);
    station::RunOptions options;
    options.loop = loop;
    options.scan = scan;
    // The options are copied into the worker, but the plan and the stop control are used through
    // this object. Hence the waits on m_thread before the plan is replaced, the control reset or
    // the view destroyed.
    m_thread = QThread::create([this, relay, options] {
        station::Engine engine(m_reading.plan, options, *relay);
        station::Failure failure;
        QString noUnit;
        // If prepare() fails, run() is skipped and the failure it filled in is reported through
        // the same signal, so the view learns of the end either way.
        if (engine.prepare(&failure)) {
            const station::LineResult line = engine.run(m_stop);
            failure = line.failure;
            noUnit = line.noUnit;
        }
        // The engine still exists at this point and goes only when the function returns; that is
        // why the view waits for the thread and not just for this signal before it opens the
        // device.
        emit relay->lineEnded(int(failure.kind), failure.text, noUnit);
        // The deletion is carried out by the event loop of the relay's own thread, not by the
        // worker, which is about to end.
        relay->deleteLater();
    });
    m_thread->start();
}

// Polls on a thread of its own, because opening a device can take time and would freeze the view.
// It ends by itself once the device no longer opens, or when stopWatching() asks.
void StationView::watchFixture()
{
    stopWatching();
    // The line's engine lets go of the device before the fixture is polled.
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    // Copied, so the watcher does not read the plan from its own thread.
    const quint32 vendorId = m_reading.plan.model->vendorId;
    const quint32 productId = m_reading.plan.model->productId;
    // Cleared before the thread starts; a stop left from the watcher before would end this one at
    // once.
    m_watchStop.store(false);
    m_watcher = QThread::create([this, vendorId, productId] {
        constexpr int kPollMs = 250;
        while (!m_watchStop.load()) {
            // The unit counts as present if the device can be opened. It is closed again straight
            // away, and the messages of the attempt are dropped. Any other outcome counts as an
            // empty fixture.
            const bool present = device::openDevice(vendorId, productId, [](const QString &) {}) == device::ConnectOutcome::Connected;
            if (present)
                device::closeDevice();
            else {
                // Has to be queued: onFixtureEmptied() joins this thread, and called directly it
                // would wait for itself. The method is found by its name, so renaming it means
                // changing the string too.
                QMetaObject::invokeMethod(this, "onFixtureEmptied", Qt::QueuedConnection);
                return;
            }
            // The pause of 250 ms is slept in ten pieces of 25 ms, so a stop is noticed soon and
            // the view does not wait out the whole pause in stopWatching().
            for (int waited = 0; waited < kPollMs && !m_watchStop.load(); waited += 25)
                QThread::msleep(25);
        }
    });
    m_watcher->start();
}

// Returns only when the watcher has ended and no longer uses the device. Without a watcher it does
// nothing, so callers need not ask first.
void StationView::stopWatching()
{
    if (!m_watcher)
        return;
    m_watchStop.store(true);
    m_watcher->wait();
    delete m_watcher;
    m_watcher = nullptr;
}

void StationView::onFixtureEmptied()
{
    // The watcher has finished its work by now; this joins and deletes it.
    stopWatching();
    m_model.fixtureEmptied();
    render();
}

void StationView::onWaiting(int wait)
{
    m_model.waiting(station::Wait(wait));
    render();
}

// The model is told first, so that render() already sees the running unit.
void StationView::onUnitStarted(int)
{
    m_model.unitStarted();
    // Started anew for each unit: on a looping line the state can stay Running from one unit to
    // the next, and renderStatus() would then leave the clock alone.
    m_unitClock.start();
    render();
}

void StationView::onStepStarted(const QString &step)
{
    m_model.stepStarted(step);
    render();
}

// Updates the bar alone and not the whole view, as progress may come often. The bar shows the
// model's percent for the unit, not the step's percent that came in.
void StationView::onProgress(int percent, const QString &)
{
    m_model.stepProgress(percent);
    m_progress->setValue(m_model.percent());
}

void StationView::refreshTimeLeft()
{
    if (m_model.state() != State::Running)
        return;
    // One figure for the unit: its percent, with the time left from this
    // session's unit times once one has ended.
    const std::optional<qint64> left = m_model.secondsLeft(m_unitClock.isValid() ? m_unitClock.elapsed() : 0);
    // The %p is filled in by the progress bar itself. arg() applies to the translated part only,
    // so with 125 seconds left at 40 percent the bar reads "40%   about 2:05 left".
    m_progress->setFormat(left ? QStringLiteral("%p%   ") + tr("about %1 left").arg(minutesAndSeconds(*left))
                               : QStringLiteral("%p%"));
}

void StationView::onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &)
{
    m_model.stepEnded(step, station::StepOutcome(outcome), double(durationMs));
    // Only the table is redrawn; the status line follows with the next step or the end of the
    // unit.
    renderSteps();
}

void StationView::onSerialKnown(const QString &serial)
{
    m_model.serialKnown(serial);
    render();
}

// Takes a finished unit into the model, plays its verdict and puts it on top of the history. It
// runs for every unit of a line, while onLineEnded() comes once, after the last.
void StationView::onUnitEnded(const station::UnitRecord &record)
{
    // A unit of the simulated device does not exist: the operator is told on
    // every screen, not only by its record.
    if (record.simulated.value_or(false))
        setWindowTitle(tr("UVC Capture station (simulated device)"));
    m_model.unitEnded(record);
    play(record.passed ? Sound::Pass : Sound::Fail);
    const QString scan = record.scan ? record.scan->second : QString();
    m_history->insertRow(0);
    // The moment the view learned of the end, in the station's local time; it is not read from the
    // record.
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    // The order has to match the headers set in build().
    QStringList cells{time, record.serial, record.passed ? tr("PASS") : tr("FAIL"), stepWords(record.failedStep),
                      seconds(record.durationMs)};
    if (m_model.hasScan())
        cells.insert(2, scan);
    for (int column = 0; column < cells.size(); ++column)
        m_history->setItem(0, column, new QTableWidgetItem(cells[column]));
    // The new row is in already, so the 21st unit removes the oldest and 20 remain. The counts
    // come from the model and are not affected.
    while (m_history->rowCount() > 20)
        m_history->removeRow(m_history->rowCount() - 1);
    render();
}

// Runs once for each worker, after the unit signals it sent before. A close that was put off is
// finished here.
void StationView::onLineEnded(int failureKind, const QString &failure, const QString &noUnit)
{
    m_model.lineEnded(station::Failure::of(station::FailureKind(failureKind), failure), noUnit);
    // Returns before a watcher could be started for a view that is going away. close() asks the
    // model once more through closeEvent().
    if (m_model.closing()) {
        close();
        return;
    }
    // Where a key starts each unit, the unit that passed is watched until it
    // is taken off: a key alone does not test it again meanwhile.
    if (!m_model.autoStart() && m_model.passedOnFixture())
        watchFixture();
    render();
    if (m_model.hasScan() && m_scanInput->isEnabled())
        m_scanInput->setFocus();
}

// Start keys work wherever the focus is, because keys that a child does not use come up to the
// view. What a child has used must therefore be filtered out first.
void StationView::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The scan field's own Enter has been taken. Asked of the view, not of
    // the application: a window that is not the active one has its focus too.
    if (enter && (focusWidget() == m_scanInput || focusWidget() == m_pinInput))
        return;
    if (event->key() == Qt::Key_Escape && m_model.pin().isOpen()) {
        onPinCancelled();
        return;
    }
    if (enter || event->key() == Qt::Key_Space) {
        // A code typed but not entered goes along with the key where a key starts each unit. On a
        // line that starts by itself the field is left as it is.
        const QString field = m_model.hasScan() && !m_model.autoStart() ? m_scanInput->text() : QString();
        if (!field.isEmpty())
            m_scanInput->clear();
        press(enter ? Key::Enter : Key::Space, field);
        return;
    }
    QWidget::keyPressEvent(event);
}

// The model decides: Accept lets the window go, Refuse keeps it and leaves the line alone, Later
// keeps it until the line has ended.
void StationView::closeEvent(QCloseEvent *event)
{
    switch (m_model.closeAsked()) {
    case CloseAnswer::Accept:
        // Closing a window does not by itself destroy it, so the watcher is ended here and not
        // left to the destructor.
        stopWatching();
        event->accept();
        return;
    case CloseAnswer::Refuse:
        event->ignore();
        break;
    case CloseAnswer::Later:
        // A unit that arrived meanwhile is finished first.
        m_stop.request();
        event->ignore();
        break;
    }
    render();
}

} // namespace stationview

#include "station_view.moc"
