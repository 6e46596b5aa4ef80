// The operator's view of the station: one large status (READY, RUNNING, PASS,
// FAIL, STOPPED), banners that never take the keyboard, the steps of the unit
// on the fixture, this session's counts and its last units. What it says is
// decided by StationModel; the widgets render it and pass on keys, scans and
// the engine's events. The engine runs on a worker thread; its events reach
// the view by queued calls only.
#pragma once

#include "core/station/engine.h"
#include "core/station/plan.h"
#include "window/station/station_model.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QWaitCondition>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QSoundEffect;
class QTimer;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;

namespace stationview {

// Loads the view's catalogue for `language` ("zh_CN"; empty: the system's
// locale) from beside the program; false when there is none for it.
// Also loads Qt's own catalogue for it, where Qt's translations are installed.
bool loadTranslation(const QString &language);
// The language the view shows ("zh_CN" once its catalogue is loaded; "en").
QString viewLanguage();

// Asked from the view, read by the engine between units: the stop, and the
// board scans the operator has given for the units to come.
class ViewControl : public station::StopControl {
public:
    void writing(bool running) override { m_writing.store(running); }
    bool stopRequested() const override { return m_stop.load(); }
    bool nextScan(QString *scan) override;

    void request();
    void clear();
    bool isWriting() const { return m_writing.load(); }
    // The scan for the next unit; a later one replaces it until a unit takes it.
    void giveScan(const QString &scan);
    // The scan given and not yet taken by a unit; empty when there is none.
    QString pendingScan() const;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_writing{false};
    mutable QMutex m_mutex;
    QWaitCondition m_scanGiven;
    QString m_pending;
};

class StationView : public QWidget {
    Q_OBJECT
public:
    explicit StationView(const QString &planPath, QWidget *parent = nullptr);
    ~StationView() override;

    const StationModel &model() const { return m_model; }
    // A unit is on its way through the plan: closing is refused.
    bool unitRunning() const { return m_model.unitRunning(); }
    // The engine's thread is at work: a unit, or (with "start": "auto") the
    // wait for the next one.
    bool lineActive() const { return m_model.lineActive(); }

    // Full screen without a close button: a close is refused until the
    // "Leave full screen" action (the supervisor's, where the plan has a PIN).
    void setKiosk(bool kiosk);
    // The sound the view last played for a verdict (none with "sound": false;
    // asked for all the same where no audio device plays it).
    enum class Sound { None, Pass, Fail };
    Sound lastSound() const { return m_lastSound; }

public slots:
    // The one key (Space, Enter, the Start button, a scanner's Enter): with a
    // scan in the plan, checks the scanned label first. Takes the next unit
    // through the plan, or with "start": "auto" starts the line that takes
    // each unit as it arrives (and stops it again while it runs). Ignored
    // while a unit runs or the plan cannot run.
    void startUnit();
    // Reads the plan and reaches its store again (after the operator fixed
    // what was shown).
    void checkAgain();
    // What SIGINT and SIGTERM ask: the line stops and the view closes once the
    // unit on the fixture (a firmware write included) has ended.
    void stopAndClose();
    // The actions a supervisor may be asked for: tests the passed unit on
    // the fixture again, sets the shift's counts back, leaves full screen.
    void testAgain();
    void resetCounts();
    void leaveKiosk();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // The verdict's text and the tables follow the window's height.
    void resizeEvent(QResizeEvent *event) override;
    // The step table's resize: a FAIL's step stays in sight.
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void onUnitStarted(int number);
    void onStepStarted(const QString &step);
    void onProgress(int percent, const QString &text);
    void onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &text);
    void onUnitEnded(const station::UnitRecord &record);
    void onSerialKnown(const QString &serial);
    void onLineEnded(int failureKind, const QString &failure, const QString &noUnit);
    void onWaiting(int wait);
    // The scan field's Enter: a scanner's, or the operator's.
    void onScanEntered();
    void refreshTimeLeft();
    // Where a key starts each unit: the unit that passed was taken off.
    void onFixtureEmptied();
    // The PIN panel's Enter (or OK), and its Cancel (or Escape).
    void onPinEntered();
    void onPinCancelled();
    // The wait after a wrong PIN is over.
    void onPinWaitOver();

private:
    void build();
    void readPlan(const QString &planPath);
    // Shows what the model says now.
    void render();
    void renderStatus();
    void renderSteps();
    void renderBanners();
    void updateCounts();
    void updateStartButton();
    void renderPin();
    // On FAIL, the failed step's row scrolled into sight.
    void showFailedStep();
    // Fonts from the window's height.
    void scaleFonts();
    // The plan's sounds, where it has them and a device plays them.
    void setUpSounds(bool on);
    void play(Sound sound);
    // A key or the Start button, through the model.
    void press(Key key, const QString &field);
    // Does what the model asked for.
    void perform(Command command);
    // The line's engine on its own thread: one unit, or the auto loop.
    void launchLine(bool loop, const QString &scan);
    // Where a key starts each unit, after a PASS: polls the fixture until the
    // unit is taken off.
    void watchFixture();
    void stopWatching();
    // "Board ID: X" for a scan.
    QString scanLine(const QString &scan) const;

    QString m_planPath;
    station::PlanReading m_reading;
    StationModel m_model;
    ViewControl m_stop;
    QThread *m_thread = nullptr;
    QThread *m_watcher = nullptr;
    std::atomic<bool> m_watchStop{false};
    QElapsedTimer m_unitClock;
    QTimer *m_clockTick = nullptr;

    QLabel *m_statusWord = nullptr;
    QLabel *m_statusDetail = nullptr;
    QLabel *m_engineerDetail = nullptr;
    QLabel *m_statusBig = nullptr;
    QWidget *m_statusArea = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_checkAgain = nullptr;
    QLabel *m_scanLabel = nullptr;
    QLineEdit *m_scanInput = nullptr;
    QLabel *m_problems = nullptr;
    QLabel *m_banner = nullptr;
    QLabel *m_nextBoard = nullptr;
    QTableWidget *m_stepTable = nullptr;
    QLabel *m_counts = nullptr;
    QTableWidget *m_history = nullptr;
    QWidget *m_bannerBox = nullptr;
    QLabel *m_bannerDetail = nullptr;
    QPushButton *m_testAgain = nullptr;
    QPushButton *m_resetCounts = nullptr;
    QPushButton *m_leaveKiosk = nullptr;
    QFrame *m_pinPanel = nullptr;
    QLabel *m_pinPrompt = nullptr;
    QLineEdit *m_pinInput = nullptr;
    QPushButton *m_pinOk = nullptr;
    QPushButton *m_pinCancel = nullptr;
    QLabel *m_pinMessage = nullptr;
    QTimer *m_pinDelay = nullptr;
    // The process's two sounds (never the view's: see verdictSounds()).
    QSoundEffect *m_passSound = nullptr;
    QSoundEffect *m_failSound = nullptr;
    Sound m_lastSound = Sound::None;
    bool m_soundOn = false;
    int m_scaledFor = 0; // the height the fonts were set for
};

// The step's name as the operator reads it ("capture firmware").
QString stepWords(const QString &step);

// The model's words, in the operator's language: one place for each.
QString stateWords(State state);
QString bannerWords(const Banner &banner);
// What a banner has for the line's engineer, below its words in small type
// (English, from the core); empty when it has nothing more.
QString bannerDetail(const Banner &banner);
// What the PIN panel says it is asked for.
QString pinPurposeWords(Guarded action);
QString countsWords(const Counts &counts);
// The one instruction the operator is given for a unit's failure.
QString failureWords(const station::UnitFailure &failure);
// A problem of the plan: what it is about, in the view's language, and its text.
QString problemWords(const station::PlanProblem &problem);
// The plan's scan label in the view's language.
QString scanLabelWords(const station::ScanPlan &scan);
// A board scanned for the unit after the one on the fixture.
QString nextBoardWords(const QString &board);

} // namespace stationview
