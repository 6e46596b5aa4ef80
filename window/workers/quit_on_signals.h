// SIGTERM (a logout, a shutdown), SIGHUP (the terminal gone) and SIGINT end
// the window, but never in the middle of a flash write: the MCU would be left
// in its boot loader, the capture chip with part of an image. A signal that
// comes while one runs is held until it ends; at any other moment the window
// quits at once.
#pragma once

#include <QObject>

#include <functional>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
class QTimer;
QT_END_NAMESPACE

class QuitOnSignals : public QObject {
public:
    // `writing` says whether a flash write runs now; `quit` ends the window
    // with an exit code (128 + the signal's number, as a shell reports it).
    // A signal that was ignored when the process started (a job started with
    // nohup) stays ignored. One at a time per process.
    QuitOnSignals(std::function<bool()> writing, std::function<void(int exitCode)> quit, QObject *parent = nullptr);
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals &) = delete;
    QuitOnSignals &operator=(const QuitOnSignals &) = delete;

    // The signal held until the running write ends, 0 when none is.
    int heldSignal() const { return m_held; }

private:
    void received();
    void quitWhenWriteEnds();

    std::function<bool()> m_writing;
    std::function<void(int)> m_quit;
    QSocketNotifier *m_notifier;
    QTimer *m_poll;
    int m_held = 0;
};
