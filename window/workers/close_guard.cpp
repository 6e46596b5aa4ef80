// One firmware update at a time, and no closing the window during one.
#include "window/mainwindow.h"

#include "window/workers/update_capture_thread.h"

#include <QCloseEvent>
#include <QThread>

bool MainWindow::firmwareUpdateRunning() const
{
    // The workers are children of the window until deleteLater takes them, so
    // this needs no pointer that may already dangle.
    const QList<QThread *> workers = findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    for (const QThread *worker : workers) {
        if (worker->isRunning())
            return true;
        // A burn whose thread has ended but whose outcome is still on its way
        // to the message line has not ended for the user.
        const auto *burn = dynamic_cast<const UpdateCaptureThread *>(worker);
        if (burn && burn->outcomePending())
            return true;
    }
    return false;
}

bool MainWindow::refuseFlashWriteDuringUpdate()
{
    if (!firmwareUpdateRunning())
        return false;
    showMessage(QStringLiteral("Update in progress...[fail]"));
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Asked at the moment of the close, with nothing in between that could let
    // the event loop run and an update start or end.
    if (firmwareUpdateRunning()) {
        showMessage(QStringLiteral("Update in progress, close refused...[fail]"));
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
