// The operator's view of the station: one large status (READY, RUNNING, PASS,
// FAIL), the steps of the unit on the fixture, this session's counts and its
// last units. The engine runs on a worker thread; its events reach the view
// by queued calls only.
#pragma once

#include "core/station/engine.h"
#include "core/station/plan.h"

#include <QStringList>
#include <QWidget>

#include <atomic>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;

namespace stationview {

// Loads the view's catalogue for `language` ("zh_CN"; empty: the system's
// locale) from beside the program; false when there is none for it.
bool loadTranslation(const QString &language);

// Asked from the view, read by the engine between units.
class AtomicStop : public station::StopControl {
public:
    void writing(bool running) override { m_writing.store(running); }
    bool stopRequested() const override { return m_stop.load(); }
    void request() { m_stop.store(true); }
    void clear() { m_stop.store(false); }
    bool isWriting() const { return m_writing.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_writing{false};
};

class StationView : public QWidget {
    Q_OBJECT
public:
    enum class State { Ready, Running, Pass, Fail };

    explicit StationView(const QString &planPath, QWidget *parent = nullptr);
    ~StationView() override;

    State state() const { return m_state; }
    bool unitRunning() const { return m_running; }

public slots:
    // Takes the next unit through the plan; ignored while one runs or the plan cannot run.
    void startUnit();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void onUnitStarted(int number);
    void onStepStarted(const QString &step);
    void onProgress(int percent, const QString &text);
    void onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &text);
    void onUnitEnded(const QJsonObject &record);
    void onLineEnded(const QString &error, const QString &noUnit);

private:
    void build();
    void showReady(const QString &detail = QString());
    void showStatus(State state, const QString &word, const QString &detail, const QString &big);
    void updateCounts();
    int stepRow(const QString &step) const;

    station::PlanReading m_reading;
    AtomicStop m_stop;
    QThread *m_thread = nullptr;
    State m_state = State::Ready;
    bool m_running = false;
    int m_stepIndex = 0;
    int m_units = 0;
    int m_passed = 0;
    QStringList m_steps;

    QLabel *m_statusWord = nullptr;
    QLabel *m_statusDetail = nullptr;
    QLabel *m_statusBig = nullptr;
    QWidget *m_statusArea = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_start = nullptr;
    QLabel *m_problems = nullptr;
    QTableWidget *m_stepTable = nullptr;
    QLabel *m_counts = nullptr;
    QTableWidget *m_history = nullptr;
};

// The step's name as the operator reads it ("capture firmware").
QString stepWords(const QString &step);

} // namespace stationview
