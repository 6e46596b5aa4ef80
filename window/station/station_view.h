// The operator's view of the station: one large status (READY, RUNNING, PASS,
// FAIL), the steps of the unit on the fixture, this session's counts and its
// last units. The engine runs on a worker thread; its events reach the view
// by queued calls only.
#pragma once

#include "core/firmware/progress_estimate.h"
#include "core/station/engine.h"
#include "core/station/plan.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QWaitCondition>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <vector>

class QLabel;
class QLineEdit;
class QTimer;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;

namespace stationview {

// Loads the view's catalogue for `language` ("zh_CN"; empty: the system's
// locale) from beside the program; false when there is none for it.
bool loadTranslation(const QString &language);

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
    enum class State { Ready, Running, Pass, Fail };

    explicit StationView(const QString &planPath, QWidget *parent = nullptr);
    ~StationView() override;

    State state() const { return m_state; }
    // A unit is on its way through the plan: closing is refused.
    bool unitRunning() const { return m_inUnit; }
    // The engine's thread is at work: a unit, or (with "start": "auto") the
    // wait for the next one.
    bool lineActive() const { return m_lineActive; }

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

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void onUnitStarted(int number);
    void onStepStarted(const QString &step);
    void onProgress(int percent, const QString &text);
    void onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &text);
    void onUnitEnded(const station::UnitRecord &record);
    void onLineEnded(const QString &error, const QString &noUnit);
    void onWaiting(int wait);
    // The scan field's Enter: a scanner's, or the operator's.
    void onScanEntered();
    void refreshTimeLeft();

private:
    void build();
    void readPlan(const QString &planPath);
    void showReady(const QString &detail = QString());
    void showStatus(State state, const QString &word, const QString &detail, const QString &big);
    void showRunning(const QString &detail);
    void updateCounts();
    void updateStartButton();
    int stepRow(const QString &step) const;
    bool autoStart() const;
    // The line's engine on its own thread: one unit, or the auto loop.
    void launchLine(bool loop, const QString &scan);
    // The scan field's text checked against the plan: the value, or empty
    // with the refusal shown.
    QString acceptScan();
    // "Board ID: X" for a scan.
    QString scanLine(const QString &scan) const;
    // What a READY line waits for, in the operator's words.
    QString readyWords() const;

    QString m_planPath;
    station::PlanReading m_reading;
    ViewControl m_stop;
    QThread *m_thread = nullptr;
    State m_state = State::Ready;
    bool m_inUnit = false;
    bool m_lineActive = false;
    bool m_closeAsked = false;
    int m_stepIndex = 0;
    int m_units = 0;
    int m_passed = 0;
    QStringList m_steps;
    QElapsedTimer m_unitClock;
    std::vector<double> m_cycles; // this session's unit times, for the time left
    firmware::ProgressEstimate m_writeEstimate;
    QTimer *m_clockTick = nullptr;

    QLabel *m_statusWord = nullptr;
    QLabel *m_statusDetail = nullptr;
    QLabel *m_statusBig = nullptr;
    QWidget *m_statusArea = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_checkAgain = nullptr;
    QLabel *m_scanLabel = nullptr;
    QLineEdit *m_scanInput = nullptr;
    QLabel *m_problems = nullptr;
    QTableWidget *m_stepTable = nullptr;
    QLabel *m_counts = nullptr;
    QTableWidget *m_history = nullptr;
};

// The step's name as the operator reads it ("capture firmware").
QString stepWords(const QString &step);

} // namespace stationview
