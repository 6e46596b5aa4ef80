// Helpers of the firmware suites: a burn the test holds open, the window's
// progress timer and worker, files on disk and a look at the next message box.
#pragma once

#include "fake_sdk.h"
#include "test_support.h"

#include "window/mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QByteArray>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// A burn on the fake that reports one progress value (none when negative),
// then holds until the test releases it, and returns `result`. Declare it
// after the window: going out of scope releases the burn, so the window's
// destruction never waits on a burn nobody will let end.
class HeldBurn {
public:
    HeldBurn(FakeSdk &fake, float report, int result) : m_state(std::make_shared<State>())
    {
        std::shared_ptr<State> state = m_state;
        fake.onBurn = [state, report, result](const char *path, CaptureBurnProgress progress) {
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                state->path = QByteArray(path);
                state->callback = progress;
            }
            if (report >= 0 && progress)
                progress(report);
            state->started.release();
            state->gate.acquire();
            return result;
        };
    }
    ~HeldBurn() { release(); }
    HeldBurn(const HeldBurn &) = delete;
    HeldBurn &operator=(const HeldBurn &) = delete;

    // Blocks the calling thread until the burn has begun and reported.
    bool waitStarted(int timeoutMs = 10000) { return m_state->started.tryAcquire(1, timeoutMs); }
    void release()
    {
        if (!m_state->released.exchange(true))
            m_state->gate.release();
    }
    // Under a lock of their own: the semaphores order them too, but through
    // Qt's futex, which ThreadSanitizer cannot see.
    QByteArray path() const
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        return m_state->path;
    }
    CaptureBurnProgress callback() const
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        return m_state->callback;
    }

private:
    struct State {
        QSemaphore started;
        QSemaphore gate;
        std::atomic<bool> released{false};
        mutable std::mutex mutex;
        QByteArray path;
        CaptureBurnProgress callback = nullptr;
    };
    std::shared_ptr<State> m_state;
};

// What the next message box looks like beyond its title and text. Arm it
// before the DialogAnswerer that closes the box: both look from the event
// loop, this one first.
class BoxInspector {
public:
    BoxInspector() : m_seen(std::make_shared<Seen>()) { arm(); }
    bool seen() const { return m_seen->seen; }
    QMessageBox::Icon icon() const { return m_seen->icon; }
    bool hasParent() const { return m_seen->hasParent; }

private:
    struct Seen {
        bool seen = false;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool hasParent = false;
    };
    void arm()
    {
        // The pending timer holds the only strong reference to the attempt,
        // so the attempt goes with the last timer instead of keeping itself.
        std::weak_ptr<Seen> weakSeen = m_seen;
        auto attempt = std::make_shared<std::function<void(int)>>();
        std::weak_ptr<std::function<void(int)>> weakAttempt = attempt;
        *attempt = [weakSeen, weakAttempt](int triesLeft) {
            std::shared_ptr<Seen> seen = weakSeen.lock();
            if (!seen)
                return;
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                seen->seen = true;
                seen->icon = box->icon();
                seen->hasParent = box->parentWidget() != nullptr;
                return;
            }
            std::shared_ptr<std::function<void(int)>> again = weakAttempt.lock();
            if (again && triesLeft > 0)
                QTimer::singleShot(10, [again, triesLeft] { (*again)(triesLeft - 1); });
        };
        QTimer::singleShot(0, [attempt] { (*attempt)(500); });
    }
    std::shared_ptr<Seen> m_seen;
};

inline QString messageOf(QWidget &window)
{
    return widget<QLabel>(window, "LB_Message")->text();
}

inline void clickButton(QWidget &window, const char *name)
{
    QTest::mouseClick(widget<QPushButton>(window, name), Qt::LeftButton);
}

// The 500 ms progress timer: the window's one direct QTimer child.
inline QTimer *progressTimerOf(QWidget &window)
{
    const QList<QTimer *> timers = window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    return timers.size() == 1 ? timers.first() : nullptr;
}

// The window's firmware worker, if one exists (running or not yet deleted).
inline QThread *workerOf(QWidget &window)
{
    return window.findChild<QThread *>(QString(), Qt::FindDirectChildrenOnly);
}

// Waits until no worker is left: its thread has ended and deleteLater took it.
inline bool waitWorkerGone(QWidget &window, int timeoutMs = 10000)
{
    return waitUntil([&window] { return workerOf(window) == nullptr; }, timeoutMs);
}

inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Chooses `path` in the dialog that `button` opens; true when a dialog was answered.
inline bool browse(QWidget &window, const char *button, const QString &path)
{
    DialogAnswerer answerer;
    answerer.answerFileDialog(path);
    clickButton(window, button);
    return answerer.answered();
}

// A window on the recording fake, the model chosen, connected unless asked not to.
struct WindowOnFake {
    explicit WindowOnFake(int modelIndex = 0, bool connectNow = true) : scope(&fake)
    {
        widget<QComboBox>(window, "CB_DeviceType")->setCurrentIndex(modelIndex);
        if (connectNow)
            connect();
    }
    void connect()
    {
        clickButton(window, "BN_Connect");
        if (messageOf(window) != QStringLiteral("Device Connected"))
            qFatal("connect through the fake failed: %s", qPrintable(messageOf(window)));
    }
    FakeSdk fake;
    SdkScope scope;
    MainWindow window;
    QTemporaryDir dir;
};
