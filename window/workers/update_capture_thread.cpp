#include "window/workers/update_capture_thread.h"

#include "window/mainwindow.h"
#include "core/firmware/capture_burn.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

UpdateCaptureThread::UpdateCaptureThread(MainWindow *window, const QString &path)
    : QThread(window), m_mainWindow(window), m_path(path)
{
}

UpdateCaptureThread::~UpdateCaptureThread()
{
    // The window refuses to close during a burn; should it go all the same,
    // wait for the burn rather than destroy a running thread.
    wait();
    qDebug("Update Capture exit");
}

void UpdateCaptureThread::run()
{
    m_outcomePending.store(true);
    const int result = firmware::runCaptureBurn(m_path);
    const QString text = firmware::captureBurnText(result);
    const bool burnt = result == 0;

    MainWindow *window = m_mainWindow;
    QPointer<UpdateCaptureThread> self(this);
    QMetaObject::invokeMethod(
        window,
        [window, self, text, burnt] {
            // Stop the progress display before showing the outcome, so that no
            // later tick writes a percent over it.
            window->m_progressTimer->stop();
            window->showMessage(text);
            // The System page shows the version the chip runs now; the
            // message line keeps the burn's outcome.
            if (burnt)
                window->readFirmwareVersion();
            if (self)
                self->m_outcomePending.store(false);
        },
        Qt::QueuedConnection);
}
