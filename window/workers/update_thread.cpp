#include "window/workers/update_thread.h"

#include "window/mainwindow.h"
#include "core/firmware/channel.h"
#include "core/firmware/mcu_protocol.h"

#include <QDebug>
#include <QMetaObject>

UpdateThread::UpdateThread(MainWindow *window, const QByteArray &image, bool wasConnected)
    : QThread(window), m_mainWindow(window), m_image(image), m_wasConnected(wasConnected)
{
}

UpdateThread::~UpdateThread()
{
    // The window refuses to close during an update, so this finds the thread
    // done; if anything else ever deletes a running worker, waiting beats
    // destroying a running thread in the middle of a flash write.
    wait();
    qDebug("Update exit");
}

void UpdateThread::run()
{
    qDebug("Run test");
    MainWindow *window = m_mainWindow;
    const firmware::TextSink show = [window](const QString &text) {
        // Queued, so the texts reach the message line on the GUI thread in
        // the order the update produced them.
        QMetaObject::invokeMethod(
            window, [window, text] { window->showMessage(text); }, Qt::QueuedConnection);
    };
    // Success only once the new application has answered after the end packet.
    const firmware::McuUpdateOutcome outcome =
        firmware::runMcuUpdate(m_image, m_wasConnected, firmware::deviceChannel(), firmware::threadSleep, show);
    // Runs refused before the MCU was touched leave it as the page shows it.
    if (outcome == firmware::McuUpdateOutcome::NoImage || outcome == firmware::McuUpdateOutcome::NotConnected ||
        outcome == firmware::McuUpdateOutcome::ImageTooLarge)
        return;
    // The System page shows what the device runs now, whatever the update's
    // end: the new version, the old one, or an MCU left in its boot loader.
    QMetaObject::invokeMethod(
        window, [window] { window->readFirmwareVersion(); }, Qt::QueuedConnection);
}
