// The worker of the external MCU firmware update: one object per update,
// a child of the window, deleted once its thread has finished.
#pragma once

#include <QByteArray>
#include <QThread>

class MainWindow;

class UpdateThread : public QThread {
    Q_OBJECT

public:
    // Takes copies of the image and of the connected flag: while it runs the
    // worker reads nothing of the window.
    UpdateThread(MainWindow *window, const QByteArray &image, bool wasConnected);
    ~UpdateThread() override;

protected:
    void run() override;

private:
    MainWindow *m_mainWindow;
    QByteArray m_image;
    bool m_wasConnected;
};
