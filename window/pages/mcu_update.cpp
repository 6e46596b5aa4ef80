// External MCU firmware update.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/firmware/mcu_protocol.h"
#include "window/workers/update_thread.h"

#include <QFile>
#include <QFileDialog>

void MainWindow::slot_Load_ExtMcu_Upgrade_Path()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Load Ext MCU Firmware file"), QString(), tr("*.bin"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Read before anything changes: a read that fails half way must not leave
    // a truncated image to be flashed, nor a path that names a file not loaded.
    // One byte past the largest application area is all a file beyond it
    // needs to be refused at Start, so a huge file (or an endless device) is
    // never held in memory.
    const QByteArray image = file.read(qint64(firmware::mcuImageMaxBytes()) + 1);
    if (file.error() != QFileDevice::NoError)
        return;
    file.close();
    ui->lineEdit_ExtMcu_Path->setText(path);
    ui->lineEdit_ExtMcu_Path_KM->setText(path);
    m_extMcuImage = image;
}

void MainWindow::slotExtMcuUpdate()
{
    // Two workers driving one boot loader would interleave their packets.
    if (refuseFlashWriteDuringUpdate())
        return;
    m_updateThread = new UpdateThread(this, m_extMcuImage, m_connected);
    connect(m_updateThread, &QThread::finished, m_updateThread, &QObject::deleteLater);
    m_updateThread->start();
}
