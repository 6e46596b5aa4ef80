// The capture firmware burn, run on its own thread: the SDK's burnToFlash
// blocks for the whole burn, so the window stays responsive meanwhile.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class MainWindow;

class UpdateCaptureThread : public QThread {
public:
    // `window` becomes the QObject parent; `path` is the image to burn, copied
    // now so that a Browse during the burn changes only the next one.
    UpdateCaptureThread(MainWindow *window, const QString &path);
    ~UpdateCaptureThread() override;

    // True from the start of the burn until its outcome is in the message
    // line: the burn counts as running until then, so no new one can start
    // between the end of run() and the outcome reaching the GUI thread.
    bool outcomePending() const { return m_outcomePending.load(); }

protected:
    void run() override;

private:
    MainWindow *m_mainWindow;
    QString m_path;
    std::atomic<bool> m_outcomePending{false};
};
