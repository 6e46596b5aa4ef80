#include "window/station/station_view.h"

#include "core/station/steps.h"

#include "core/device/device_lock.h"
#include "core/process/stop_signals.h"
#include "core/station/statistics.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>

namespace stationview {

Q_LOGGING_CATEGORY(lcStationView, "uvccap.station", QtWarningMsg)

bool loadTranslation(const QString &language)
{
    static QTranslator translator;
    const QLocale locale = language.isEmpty() ? QLocale::system() : QLocale(language);
    if (!translator.load(locale, QStringLiteral("uvc-capture"), QStringLiteral("_"), QCoreApplication::applicationDirPath()))
        return false;
    QCoreApplication::installTranslator(&translator);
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
    const char *words = station::stepWordsFor(step);
    return words ? StationView::tr(words) : step;
}

bool ViewControl::nextScan(QString *scan)
{
    QMutexLocker lock(&m_mutex);
    while (m_pending.isEmpty()) {
        if (m_stop.load())
            return false;
        m_scanGiven.wait(&m_mutex, 200);
    }
    *scan = m_pending;
    m_pending.clear();
    return true;
}

void ViewControl::request()
{
    m_stop.store(true);
    QMutexLocker lock(&m_mutex);
    m_scanGiven.wakeAll();
}

void ViewControl::clear()
{
    m_stop.store(false);
    QMutexLocker lock(&m_mutex);
    m_pending.clear();
}

void ViewControl::giveScan(const QString &scan)
{
    QMutexLocker lock(&m_mutex);
    m_pending = scan;
    m_scanGiven.wakeAll();
}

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
    void unitStarted(int number) override { emit started(number); }
    void stepStarted(const QString &step) override { emit stepBegan(step); }
    void progress(int percent, const QString &text) override { emit progressed(percent, text); }
    void stepEnded(const QString &step, station::StepOutcome outcome, qint64 ms, const QString &text) override
    {
        emit stepFinished(step, int(outcome), ms, text);
    }
    void unitEnded(int, const station::UnitRecord &record) override { emit finished(record); }
    void waiting(station::Wait wait) override { emit waitBegan(int(wait)); }

signals:
    void started(int number);
    void stepBegan(const QString &step);
    void progressed(int percent, const QString &text);
    void stepFinished(const QString &step, int outcome, qint64 ms, const QString &text);
    void finished(const station::UnitRecord &record);
    void lineEnded(const QString &error, const QString &noUnit);
    void waitBegan(int wait);
};

QString stateColour(StationView::State state)
{
    switch (state) {
    case StationView::State::Pass: return QStringLiteral("#1b7f2a");
    case StationView::State::Fail: return QStringLiteral("#b3161b");
    case StationView::State::Running: return QStringLiteral("#1f4e99");
    case StationView::State::Ready: break;
    }
    return QStringLiteral("#444444");
}

QString outcomeWords(int outcome)
{
    switch (station::StepOutcome(outcome)) {
    case station::StepOutcome::Done: return StationView::tr("done");
    case station::StepOutcome::Skipped: return StationView::tr("skipped");
    case station::StepOutcome::Failed: return StationView::tr("FAILED");
    }
    return QString();
}

QString seconds(double ms)
{
    return StationView::tr("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

QString minutesAndSeconds(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

StationView::StationView(const QString &planPath, QWidget *parent)
    : QWidget(parent), m_planPath(planPath), m_steps(station::stepNames())
{
    setObjectName(QStringLiteral("StationView"));
    setWindowTitle(tr("UVC Capture station"));
    setMinimumSize(1024, 768);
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
    auto *signalPoll = new QTimer(this);
    signalPoll->setInterval(200);
    connect(signalPoll, &QTimer::timeout, this, [this] {
        if (process::takeStops())
            stopAndClose();
    });
    signalPoll->start();
    readPlan(planPath);
}

void StationView::stopAndClose()
{
    m_closeAsked = true;
    m_stop.request();
    updateStartButton();
    if (!m_lineActive) {
        close();
        return;
    }
    if (m_inUnit)
        m_statusDetail->setText(m_statusDetail->text() + QLatin1Char('\n') + tr("Closing once this unit has ended"));
}

StationView::~StationView()
{
    m_stop.request();
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void StationView::build()
{
    auto *top = new QVBoxLayout(this);

    m_statusArea = new QWidget(this);
    m_statusArea->setObjectName(QStringLiteral("statusArea"));
    m_statusArea->setAutoFillBackground(true);
    auto *statusLayout = new QVBoxLayout(m_statusArea);
    QFont wordFont = font();
    wordFont.setPointSize(48);
    wordFont.setBold(true);
    QFont detailFont = font();
    detailFont.setPointSize(24);
    m_statusWord = new QLabel(m_statusArea);
    m_statusWord->setObjectName(QStringLiteral("statusWord"));
    m_statusWord->setFont(wordFont);
    m_statusWord->setAlignment(Qt::AlignCenter);
    m_statusDetail = new QLabel(m_statusArea);
    m_statusDetail->setObjectName(QStringLiteral("statusDetail"));
    m_statusDetail->setFont(detailFont);
    m_statusDetail->setAlignment(Qt::AlignCenter);
    m_statusDetail->setWordWrap(true);
    m_statusBig = new QLabel(m_statusArea);
    m_statusBig->setObjectName(QStringLiteral("statusSerial"));
    m_statusBig->setFont(wordFont);
    m_statusBig->setAlignment(Qt::AlignCenter);
    m_progress = new QProgressBar(m_statusArea);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_progress->setFont(detailFont);
    statusLayout->addWidget(m_statusWord);
    statusLayout->addWidget(m_statusDetail);
    statusLayout->addWidget(m_statusBig);
    statusLayout->addWidget(m_progress);
    top->addWidget(m_statusArea, 3);

    m_problems = new QLabel(this);
    m_problems->setObjectName(QStringLiteral("planProblems"));
    m_problems->setWordWrap(true);
    m_problems->setFont(detailFont);
    m_problems->hide();
    top->addWidget(m_problems);

    auto *scanRow = new QHBoxLayout;
    m_scanLabel = new QLabel(this);
    m_scanLabel->setObjectName(QStringLiteral("scanLabel"));
    m_scanLabel->setFont(detailFont);
    m_scanInput = new QLineEdit(this);
    m_scanInput->setObjectName(QStringLiteral("scanInput"));
    m_scanInput->setFont(detailFont);
    m_scanInput->setMaxLength(station::kScanMaxLength + 16);
    m_scanLabel->setBuddy(m_scanInput);
    // A scanner types the label and presses Enter: that Enter is the one key.
    connect(m_scanInput, &QLineEdit::returnPressed, this, &StationView::onScanEntered);
    scanRow->addWidget(m_scanLabel);
    scanRow->addWidget(m_scanInput, 1);
    m_scanLabel->hide();
    m_scanInput->hide();
    top->addLayout(scanRow);

    auto *middle = new QHBoxLayout;
    m_start = new QPushButton(tr("Start"), this);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setFont(detailFont);
    m_start->setToolTip(tr("Space or Enter"));
    connect(m_start, &QPushButton::clicked, this, &StationView::startUnit);
    m_checkAgain = new QPushButton(tr("Check again"), this);
    m_checkAgain->setObjectName(QStringLiteral("checkAgain"));
    m_checkAgain->setFont(detailFont);
    m_checkAgain->setToolTip(tr("Enter"));
    connect(m_checkAgain, &QPushButton::clicked, this, &StationView::checkAgain);
    m_checkAgain->hide();
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("counts"));
    m_counts->setFont(detailFont);
    middle->addWidget(m_start);
    middle->addWidget(m_checkAgain);
    middle->addWidget(m_counts, 1);
    top->addLayout(middle);

    auto *tables = new QHBoxLayout;
    m_stepTable = new QTableWidget(int(m_steps.size()), 3, this);
    m_stepTable->setObjectName(QStringLiteral("steps"));
    m_stepTable->setHorizontalHeaderLabels({tr("Step"), tr("State"), tr("Time")});
    m_stepTable->verticalHeader()->hide();
    m_stepTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_stepTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_stepTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int row = 0; row < m_steps.size(); ++row)
        m_stepTable->setItem(row, 0, new QTableWidgetItem(stepWords(m_steps[row])));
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
    // Every step stays in sight from 1024 x 768 up: the steps' table takes
    // the height of all its rows, the status area what is left.
    for (QTableWidget *table : {m_stepTable, m_history})
        table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    m_stepTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stepTable->setMinimumHeight(m_stepTable->horizontalHeader()->sizeHint().height() +
                                  m_stepTable->verticalHeader()->defaultSectionSize() * m_stepTable->rowCount() +
                                  2 * m_stepTable->frameWidth());

    // Space and Enter start a unit wherever the focus is, so the tables take none.
    m_stepTable->setFocusPolicy(Qt::NoFocus);
    m_history->setFocusPolicy(Qt::NoFocus);

    m_clockTick = new QTimer(this);
    m_clockTick->setInterval(1000);
    connect(m_clockTick, &QTimer::timeout, this, &StationView::refreshTimeLeft);
    updateCounts();
}

void StationView::readPlan(const QString &planPath)
{
    // The engine of the last line reads the plan until its thread has ended.
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_reading = station::readStationPlan(planPath);
    station::addSimulatedDeviceRefusal(m_reading);
    const bool good = m_reading.problems.isEmpty();
    if (!good) {
        QStringList lines;
        for (const QString &problem : m_reading.problemTexts())
            lines << QStringLiteral("• ") + problem;
        m_problems->setText(tr("The station cannot start:") + QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
        showStatus(State::Ready, tr("NOT READY"), tr("Fix what is listed below, then press Check again"), QString());
    }
    m_problems->setVisible(!good);
    m_checkAgain->setVisible(!good);
    const bool scan = good && m_reading.plan.scan;
    m_scanLabel->setVisible(scan);
    m_scanInput->setVisible(scan);
    if (scan) {
        m_scanLabel->setText(m_reading.plan.scan->label + QLatin1Char(':'));
        m_scanInput->setEnabled(true);
        m_scanInput->setFocus();
        if (m_history->columnCount() == 5) {
            m_history->insertColumn(2);
            m_history->setHorizontalHeaderItem(2, new QTableWidgetItem(m_reading.plan.scan->label));
        }
    }
    updateStartButton();
    if (!good)
        return;
    showReady();
    // A line that starts by itself waits for its first unit at once.
    if (autoStart())
        launchLine(true, QString());
}

void StationView::checkAgain()
{
    if (m_lineActive || m_reading.problems.isEmpty())
        return;
    readPlan(m_planPath);
}

bool StationView::autoStart() const
{
    return m_reading.problems.isEmpty() && m_reading.plan.start == station::StartMode::Auto;
}

void StationView::updateStartButton()
{
    const bool good = m_reading.problems.isEmpty();
    // The line that starts by itself is stopped with the same button.
    const bool stoppable = autoStart() && m_lineActive;
    m_start->setText(stoppable ? tr("Stop") : tr("Start"));
    m_start->setToolTip(stoppable ? tr("Stop the line after the unit on the fixture") : tr("Space or Enter"));
    m_start->setEnabled(good && !m_stop.stopRequested() && (stoppable || !m_lineActive));
    // In a line that starts by itself the next board may be scanned at any
    // time; otherwise its scan starts the unit.
    if (m_reading.plan.scan) {
        m_scanInput->setEnabled(good && !m_stop.stopRequested() && (autoStart() ? m_lineActive : !m_lineActive));
        // A scanner types into whatever has the focus: the label field has it
        // whenever it takes a scan.
        if (m_scanInput->isEnabled())
            m_scanInput->setFocus();
    }
}

void StationView::showStatus(State state, const QString &word, const QString &detail, const QString &big)
{
    m_state = state;
    m_statusWord->setText(word);
    m_statusDetail->setText(detail);
    m_statusBig->setText(big);
    m_statusBig->setVisible(!big.isEmpty());
    m_progress->setVisible(state == State::Running);
    QPalette palette = m_statusArea->palette();
    const bool filled = state == State::Pass || state == State::Fail;
    palette.setColor(QPalette::Window, filled ? QColor(stateColour(state)) : palette.color(QPalette::Base));
    palette.setColor(QPalette::WindowText, filled ? QColor(Qt::white) : QColor(stateColour(state)));
    m_statusArea->setPalette(palette);
}

QString StationView::readyWords() const
{
    if (!m_reading.plan.scan)
        return tr("Connect the next unit");
    if (const QString pending = m_stop.pendingScan(); autoStart() && !pending.isEmpty())
        return scanLine(pending) + QLatin1Char('\n') + tr("Connect the next unit");
    return tr("Scan the board");
}

void StationView::showReady(const QString &detail)
{
    showStatus(State::Ready, tr("READY"), detail.isEmpty() ? readyWords() : detail, QString());
}

void StationView::showRunning(const QString &detail)
{
    m_stepIndex = 0;
    for (int row = 0; row < m_stepTable->rowCount(); ++row) {
        m_stepTable->setItem(row, 1, new QTableWidgetItem);
        m_stepTable->setItem(row, 2, new QTableWidgetItem);
    }
    m_progress->setValue(0);
    m_unitClock.start();
    m_writeEstimate = firmware::ProgressEstimate();
    m_clockTick->start();
    showStatus(State::Running, tr("RUNNING"), detail, QString());
    refreshTimeLeft();
}

void StationView::updateCounts()
{
    const int failed = m_units - m_passed;
    const QString yield = m_units ? QStringLiteral("%1%").arg(100.0 * m_passed / m_units, 0, 'f', 1) : QStringLiteral("-");
    m_counts->setText(tr("Units %1   Passed %2   Failed %3   Yield %4").arg(m_units).arg(m_passed).arg(failed).arg(yield));
}

int StationView::stepRow(const QString &step) const
{
    return int(m_steps.indexOf(step));
}

QString StationView::scanLine(const QString &scan) const
{
    if (!m_reading.plan.scan || scan.isEmpty())
        return QString();
    return tr("%1: %2").arg(m_reading.plan.scan->label, scan);
}

QString StationView::acceptScan()
{
    const QString scanned = m_scanInput->text();
    m_scanInput->clear();
    m_scanInput->setFocus();
    if (const QString why = station::scanProblem(*m_reading.plan.scan, scanned); !why.isEmpty()) {
        // A refusal never hides a result the operator still has to act on.
        const QString refusal = tr("Scan refused: %1").arg(why) + QLatin1Char('\n') + tr("Nothing was started. Scan the board again");
        if (m_state == State::Pass || m_state == State::Fail || m_state == State::Running)
            m_problems->setText(refusal);
        else
            showStatus(State::Ready, tr("READY"), refusal, QString());
        m_problems->setVisible(m_state != State::Ready);
        return QString();
    }
    if (m_reading.problems.isEmpty())
        m_problems->hide();
    return station::scanValue(scanned);
}

void StationView::onScanEntered()
{
    if (!m_reading.problems.isEmpty() || !m_reading.plan.scan)
        return;
    if (!autoStart()) {
        startUnit();
        return;
    }
    if (!m_lineActive || m_stop.stopRequested())
        return;
    const QString scan = acceptScan();
    if (scan.isEmpty())
        return;
    m_stop.giveScan(scan);
    if (m_state == State::Ready)
        showReady();
}

void StationView::startUnit()
{
    if (!m_reading.problems.isEmpty() || m_stop.stopRequested())
        return;
    if (autoStart()) {
        if (!m_lineActive) {
            launchLine(true, QString());
            if (m_lineActive)
                showReady();
            return;
        }
        // The line waits for units until asked: the unit on the fixture (a
        // firmware write included) ends first.
        m_stop.request();
        updateStartButton();
        if (!m_inUnit)
            showReady(tr("The line is stopping"));
        else if (m_stop.isWriting())
            m_statusDetail->setText(tr("The line stops after this unit: its firmware write is running"));
        else
            m_statusDetail->setText(tr("The line stops after this unit"));
        return;
    }
    if (m_lineActive || m_inUnit)
        return;
    QString scan;
    if (m_reading.plan.scan) {
        scan = acceptScan();
        if (scan.isEmpty())
            return;
    }
    m_inUnit = true;
    launchLine(false, scan);
    if (m_lineActive)
        showRunning(tr("Connecting to the unit"));
}

void StationView::launchLine(bool loop, const QString &scan)
{
    const station::StationPlan &plan = m_reading.plan;
    const device::DeviceLockResult lock = device::acquireDeviceLock(plan.model->vendorId, plan.model->productId);
    if (!lock.acquired) {
        m_inUnit = false;
        showStatus(State::Ready, tr("NOT READY"), device::deviceLockRefusal(plan.model->vendorId, plan.model->productId, lock),
                   QString());
        updateStartButton();
        return;
    }
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_stop.clear();
    m_lineActive = true;
    updateStartButton();

    auto *relay = new Relay;
    connect(relay, &Relay::started, this, &StationView::onUnitStarted, Qt::QueuedConnection);
    connect(relay, &Relay::stepBegan, this, &StationView::onStepStarted, Qt::QueuedConnection);
    connect(relay, &Relay::progressed, this, &StationView::onProgress, Qt::QueuedConnection);
    connect(relay, &Relay::stepFinished, this, &StationView::onStepEnded, Qt::QueuedConnection);
    qRegisterMetaType<station::UnitRecord>();
    connect(relay, &Relay::finished, this, &StationView::onUnitEnded, Qt::QueuedConnection);
    connect(relay, &Relay::lineEnded, this, &StationView::onLineEnded, Qt::QueuedConnection);
    connect(relay, &Relay::waitBegan, this, &StationView::onWaiting, Qt::QueuedConnection);
    station::RunOptions options;
    options.loop = loop;
    options.scan = scan;
    m_thread = QThread::create([this, relay, options] {
        station::Engine engine(m_reading.plan, options, *relay);
        station::Failure failure;
        QString noUnit;
        if (engine.prepare(&failure)) {
            const station::LineResult line = engine.run(m_stop);
            failure = line.failure;
            noUnit = line.noUnit;
        }
        emit relay->lineEnded(failure.text, noUnit);
        relay->deleteLater();
    });
    m_thread->start();
}

void StationView::onWaiting(int wait)
{
    if (m_stop.stopRequested())
        return;
    switch (station::Wait(wait)) {
    case station::Wait::UnitAway:
        // The last unit's PASS or FAIL stays until it is taken off.
        break;
    case station::Wait::FirstUnit:
    case station::Wait::NextUnit:
        showReady();
        break;
    case station::Wait::Scan:
        // The unit is on the fixture; its board's scan starts it.
        if (m_stop.pendingScan().isEmpty())
            showReady(tr("Scan the board"));
        break;
    }
}

void StationView::onUnitStarted(int)
{
    m_inUnit = true;
    updateStartButton();
    if (m_state != State::Running)
        showRunning(tr("Connecting to the unit"));
}

void StationView::onStepStarted(const QString &step)
{
    const int row = stepRow(step);
    m_stepIndex = row + 1;
    if (row >= 0)
        m_stepTable->item(row, 1)->setText(tr("running"));
    m_progress->setValue(100 * row / int(m_steps.size()));
    m_writeEstimate = firmware::ProgressEstimate();
    QString detail = tr("Step %1 of %2: %3").arg(m_stepIndex).arg(m_steps.size()).arg(stepWords(step));
    if (m_stop.stopRequested())
        detail += QLatin1Char('\n') + tr("The line stops after this unit");
    m_statusDetail->setText(detail);
    refreshTimeLeft();
}

void StationView::onProgress(int percent, const QString &)
{
    if (percent < 0)
        return;
    const int row = qMax(0, m_stepIndex - 1);
    m_progress->setValue((100 * row + percent) / int(m_steps.size()));
    m_writeEstimate.add(m_unitClock.elapsed(), percent);
    refreshTimeLeft();
}

void StationView::refreshTimeLeft()
{
    if (m_state != State::Running)
        return;
    // This session's units tell a unit's time best; before the first one
    // ends, a firmware write's own rate tells at least what the write needs.
    qint64 left = -1;
    if (!m_cycles.empty()) {
        const double remaining = station::median(m_cycles).value_or(0) - double(m_unitClock.elapsed());
        if (remaining > 0)
            left = qint64(remaining / 1000.0 + 0.999);
    }
    left = std::max(left, m_writeEstimate.secondsLeft());
    m_progress->setFormat(left < 0 ? QStringLiteral("%p%")
                                   : QStringLiteral("%p%   ") + tr("about %1 left").arg(minutesAndSeconds(left)));
}

void StationView::onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &)
{
    const int row = stepRow(step);
    if (row < 0)
        return;
    m_stepTable->item(row, 1)->setText(outcomeWords(outcome));
    m_stepTable->item(row, 2)->setText(seconds(double(durationMs)));
}

void StationView::onUnitEnded(const station::UnitRecord &record)
{
    // A unit of the simulated device does not exist: the operator is told on
    // every screen, not only by its record.
    if (record.simulated.value_or(false))
        setWindowTitle(tr("UVC Capture station (simulated device)"));
    const bool passed = record.passed;
    const QString serial = record.serial;
    const QString failedStep = record.failedStep;
    const QString scan = record.scan ? record.scan->second : QString();
    const double cycleMs = record.durationMs;
    m_clockTick->stop();
    m_inUnit = false;
    m_cycles.push_back(cycleMs);
    ++m_units;
    const QString scanText = scanLine(scan);
    if (passed) {
        ++m_passed;
        QString detail = tr("Take the unit off the fixture");
        if (!scanText.isEmpty())
            detail = scanText + QLatin1Char('\n') + detail;
        showStatus(State::Pass, tr("PASS"), detail, serial);
    } else {
        QString why = tr("Failed at: %1").arg(stepWords(failedStep)) + QLatin1Char('\n') +
                      record.error + QLatin1Char('\n') + tr("Set the unit aside");
        if (!scanText.isEmpty())
            why = scanText + QLatin1Char('\n') + why;
        showStatus(State::Fail, tr("FAIL"), why, serial);
    }
    if (m_stop.stopRequested())
        m_statusDetail->setText(m_statusDetail->text() + QLatin1Char('\n') + tr("The line is stopping"));
    updateCounts();
    m_history->insertRow(0);
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    QStringList cells{time, serial, passed ? tr("PASS") : tr("FAIL"), stepWords(failedStep), seconds(cycleMs)};
    if (m_reading.plan.scan)
        cells.insert(2, scan);
    for (int column = 0; column < cells.size(); ++column)
        m_history->setItem(0, column, new QTableWidgetItem(cells[column]));
    while (m_history->rowCount() > 20)
        m_history->removeRow(m_history->rowCount() - 1);
    updateStartButton();
}

void StationView::onLineEnded(const QString &error, const QString &noUnit)
{
    m_clockTick->stop();
    m_lineActive = false;
    m_inUnit = false;
    const bool stopAsked = m_stop.stopRequested();
    m_stop.clear();
    updateStartButton();
    if (m_closeAsked) {
        close();
        return;
    }
    if (!error.isEmpty())
        showStatus(State::Fail, tr("FAIL"), tr("The station stopped: %1").arg(error), QString());
    else if (!noUnit.isEmpty())
        showReady(tr("No unit on the fixture (%1). Connect the next unit").arg(noUnit));
    else if (stopAsked && (m_state == State::Pass || m_state == State::Fail))
        // The last unit's result stays in sight: the operator still has to act on it.
        m_statusDetail->setText(m_statusDetail->text().replace(tr("The line is stopping"),
                                                               tr("The line is stopped. Press Start to go on")));
    else if (stopAsked)
        showReady(tr("The line is stopped. Press Start to go on"));
    if (m_reading.plan.scan)
        m_scanInput->setFocus();
}

void StationView::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && m_scanInput->hasFocus())
        return; // the scan field's own Enter has been taken
    if (enter && !m_reading.problems.isEmpty()) {
        checkAgain();
        return;
    }
    // A running line that starts by itself is stopped by its button only.
    if ((event->key() == Qt::Key_Space || enter) && !(autoStart() && m_lineActive)) {
        startUnit();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StationView::closeEvent(QCloseEvent *event)
{
    if (m_inUnit && m_closeAsked) {
        event->ignore(); // closes by itself at the unit's end
        return;
    }
    if (m_inUnit) {
        event->ignore();
        auto *box = new QMessageBox(QMessageBox::Information, windowTitle(),
                                    tr("A unit is running: wait for its end before closing."), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("closeRefused"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    if (m_lineActive) {
        // Waiting for a unit: the engine looks at the stop between its polls.
        // A unit that arrived meanwhile is finished first.
        m_closeAsked = true;
        m_stop.request();
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace stationview

#include "station_view.moc"
