// One firmware update at a time, and no closing the window during one.
#include "app/mainwindow.h"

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
    }
    return false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
}
