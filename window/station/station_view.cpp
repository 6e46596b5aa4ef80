#include "window/station/station_view.h"

#include "core/device/device_lock.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTranslator>
#include <QVBoxLayout>

namespace stationview {

bool loadTranslation(const QString &language)
{
    static QTranslator translator;
    const QLocale locale = language.isEmpty() ? QLocale::system() : QLocale(language);
    if (!translator.load(locale, QStringLiteral("uvc-capture"), QStringLiteral("_"), QCoreApplication::applicationDirPath()))
        return false;
    QCoreApplication::installTranslator(&translator);
    return true;
}

QString stepWords(const QString &step)
{
    if (step == QLatin1String("connect"))
        return StationView::tr("connect");
    if (step == QLatin1String("mcu_update"))
        return StationView::tr("MCU firmware");
    if (step == QLatin1String("capture_burn"))
        return StationView::tr("capture firmware");
    if (step == QLatin1String("edid"))
        return StationView::tr("EDID tables");
    if (step == QLatin1String("serial"))
        return StationView::tr("serial number");
    if (step == QLatin1String("hdcp_key"))
        return StationView::tr("HDCP key");
    if (step == QLatin1String("reboot"))
        return StationView::tr("restart");
    if (step == QLatin1String("check"))
        return StationView::tr("final check");
    if (step == QLatin1String("measure"))
        return StationView::tr("measurements");
    return step;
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
    void unitEnded(int, const QJsonObject &record) override { emit finished(record); }

signals:
    void started(int number);
    void stepBegan(const QString &step);
    void progressed(int percent, const QString &text);
    void stepFinished(const QString &step, int outcome, qint64 ms, const QString &text);
    void finished(const QJsonObject &record);
    void lineEnded(const QString &error, const QString &noUnit);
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

} // namespace

StationView::StationView(const QString &planPath, QWidget *parent)
    : QWidget(parent), m_reading(station::readStationPlan(planPath)), m_steps(station::stepNames())
{
    setObjectName(QStringLiteral("StationView"));
    setWindowTitle(tr("UVC Capture station"));
    setMinimumSize(1024, 768);
    build();
    if (!m_reading.problems.isEmpty()) {
        QStringList lines;
        for (const QString &problem : m_reading.problems)
            lines << QStringLiteral("• ") + problem;
        m_problems->setText(tr("The plan cannot be used:") + QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
        m_problems->show();
        m_start->setEnabled(false);
        showStatus(State::Ready, tr("NOT READY"), tr("Fix the plan, then open the station again"), QString());
    } else {
        showReady();
    }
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

    auto *middle = new QHBoxLayout;
    m_start = new QPushButton(tr("Start"), this);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setFont(detailFont);
    m_start->setToolTip(tr("Space or Enter"));
    connect(m_start, &QPushButton::clicked, this, &StationView::startUnit);
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("counts"));
    m_counts->setFont(detailFont);
    middle->addWidget(m_start);
    middle->addWidget(m_counts, 1);
    top->addLayout(middle);

    auto *tables = new QHBoxLayout;
    m_stepTable = new QTableWidget(int(m_steps.size()), 3, this);
    m_stepTable->setObjectName(QStringLiteral("steps"));
    m_stepTable->setHorizontalHeaderLabels({tr("Step"), tr("State"), tr("Time")});
    m_stepTable->verticalHeader()->hide();
    m_stepTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_stepTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int row = 0; row < m_steps.size(); ++row)
        m_stepTable->setItem(row, 0, new QTableWidgetItem(stepWords(m_steps[row])));
    m_history = new QTableWidget(0, 5, this);
    m_history->setObjectName(QStringLiteral("history"));
    m_history->setHorizontalHeaderLabels({tr("Time"), tr("Serial number"), tr("Result"), tr("Failed step"), tr("Cycle")});
    m_history->verticalHeader()->hide();
    m_history->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_history->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tables->addWidget(m_stepTable, 2);
    tables->addWidget(m_history, 3);
    top->addLayout(tables, 2);

    // Space and Enter start a unit wherever the focus is, so the tables take none.
    m_stepTable->setFocusPolicy(Qt::NoFocus);
    m_history->setFocusPolicy(Qt::NoFocus);
    updateCounts();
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

void StationView::showReady(const QString &detail)
{
    showStatus(State::Ready, tr("READY"), detail.isEmpty() ? tr("Connect the next unit") : detail, QString());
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

void StationView::startUnit()
{
    if (m_running || !m_reading.problems.isEmpty())
        return;
    const station::StationPlan &plan = m_reading.plan;
    const device::DeviceLockResult lock = device::acquireDeviceLock(plan.model->vendorId, plan.model->productId);
    if (!lock.acquired) {
        showReady(device::deviceLockRefusal(plan.model->vendorId, plan.model->productId, lock));
        return;
    }
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_running = true;
    m_start->setEnabled(false);
    m_stepIndex = 0;
    for (int row = 0; row < m_stepTable->rowCount(); ++row) {
        m_stepTable->setItem(row, 1, new QTableWidgetItem);
        m_stepTable->setItem(row, 2, new QTableWidgetItem);
    }
    m_progress->setValue(0);
    showStatus(State::Running, tr("RUNNING"), tr("Connecting to the unit"), QString());

    auto *relay = new Relay;
    connect(relay, &Relay::started, this, &StationView::onUnitStarted, Qt::QueuedConnection);
    connect(relay, &Relay::stepBegan, this, &StationView::onStepStarted, Qt::QueuedConnection);
    connect(relay, &Relay::progressed, this, &StationView::onProgress, Qt::QueuedConnection);
    connect(relay, &Relay::stepFinished, this, &StationView::onStepEnded, Qt::QueuedConnection);
    connect(relay, &Relay::finished, this, &StationView::onUnitEnded, Qt::QueuedConnection);
    connect(relay, &Relay::lineEnded, this, &StationView::onLineEnded, Qt::QueuedConnection);
    m_stop.clear();
    m_thread = QThread::create([this, relay] {
        station::RunOptions options;
        station::Engine engine(m_reading.plan, options, *relay);
        QString error;
        QString noUnit;
        if (engine.prepare(&error)) {
            const station::LineResult line = engine.run(m_stop);
            error = line.error;
            noUnit = line.noUnit;
        }
        emit relay->lineEnded(error, noUnit);
        relay->deleteLater();
    });
    m_thread->start();
}

void StationView::onUnitStarted(int) {}

void StationView::onStepStarted(const QString &step)
{
    const int row = stepRow(step);
    m_stepIndex = row + 1;
    if (row >= 0)
        m_stepTable->item(row, 1)->setText(tr("running"));
    m_progress->setValue(100 * row / int(m_steps.size()));
    m_statusDetail->setText(tr("Step %1 of %2: %3").arg(m_stepIndex).arg(m_steps.size()).arg(stepWords(step)));
}

void StationView::onProgress(int percent, const QString &)
{
    if (percent < 0)
        return;
    const int row = qMax(0, m_stepIndex - 1);
    m_progress->setValue((100 * row + percent) / int(m_steps.size()));
}

void StationView::onStepEnded(const QString &step, int outcome, qint64 durationMs, const QString &)
{
    const int row = stepRow(step);
    if (row < 0)
        return;
    m_stepTable->item(row, 1)->setText(outcomeWords(outcome));
    m_stepTable->item(row, 2)->setText(seconds(double(durationMs)));
}

void StationView::onUnitEnded(const QJsonObject &record)
{
    const bool passed = record.value(QStringLiteral("result")).toString() == QLatin1String("PASS");
    const QString serial = record.value(QStringLiteral("serial")).toString();
    const QString failedStep = record.value(QStringLiteral("failed_step")).toString();
    ++m_units;
    if (passed) {
        ++m_passed;
        showStatus(State::Pass, tr("PASS"), tr("Take the unit off the fixture"), serial);
    } else {
        const QString why = tr("Failed at: %1").arg(stepWords(failedStep)) + QLatin1Char('\n') +
                            record.value(QStringLiteral("error")).toString() + QLatin1Char('\n') + tr("Set the unit aside");
        showStatus(State::Fail, tr("FAIL"), why, serial);
    }
    updateCounts();
    m_history->insertRow(0);
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    const QStringList cells{time, serial, passed ? tr("PASS") : tr("FAIL"), stepWords(failedStep),
                            seconds(record.value(QStringLiteral("duration_ms")).toDouble())};
    for (int column = 0; column < cells.size(); ++column)
        m_history->setItem(0, column, new QTableWidgetItem(cells[column]));
    while (m_history->rowCount() > 20)
        m_history->removeRow(m_history->rowCount() - 1);
}

void StationView::onLineEnded(const QString &error, const QString &noUnit)
{
    m_running = false;
    m_start->setEnabled(true);
    if (!error.isEmpty())
        showStatus(State::Fail, tr("FAIL"), tr("The station stopped: %1").arg(error), QString());
    else if (!noUnit.isEmpty())
        showReady(tr("No unit on the fixture (%1). Connect the next unit").arg(noUnit));
}

void StationView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        startUnit();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StationView::closeEvent(QCloseEvent *event)
{
    if (m_running) {
        // The engine stops between units only, a firmware write included.
        m_stop.request();
        event->ignore();
        auto *box = new QMessageBox(QMessageBox::Information, windowTitle(),
                                    tr("A unit is running: wait for its end before closing."), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("closeRefused"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    event->accept();
}

} // namespace stationview

#include "station_view.moc"
