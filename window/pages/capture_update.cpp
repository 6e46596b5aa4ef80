// Capture firmware update.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/models.h"
#include "core/firmware/capture_burn.h"
#include "core/firmware/progress.h"
#include "window/workers/update_capture_thread.h"

#include <QDebug>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

void MainWindow::slotBrowseCapPath()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Load Capture Firmware File"), QString(), tr("*.img"));
    if (path.isEmpty()) {
        qDebug("empty");
        return;
    }
    ui->lineEdit_Cap_Path_KM->setText(path);
    ui->lineEdit_Cap_Path->setText(path);
    m_capFirmwarePath = path;
}

void MainWindow::slotCapMcuUpdate()
{
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    // The message line says it too: an outcome left there by the last burn
    // ("Burn CAP...[OK]") is not this Start's.
    const auto refuse = [this, &box](const QString &text) {
        showMessage(text);
        box.setText(text);
        box.setWindowTitle(QStringLiteral("Error"));
        box.exec();
    };

    if (!m_connected) {
        refuse(QStringLiteral("Connect the decive first!"));
        return;
    }
    // Checked before the file: a press during an update must not start a
    // second one, whatever the file, and needs no box to say so.
    if (refuseFlashWriteDuringUpdate())
        return;
    if (ui->lineEdit_Cap_Path_KM->text().isEmpty()) {
        refuse(QStringLiteral("Load one firmware file first!"));
        return;
    }
    if (ui->Edit_VID->text().trimmed().isEmpty() || ui->Edit_PID->text().trimmed().isEmpty())
        return;

    // The device the image goes to is the one of the last connect; the ID
    // fields follow the model box, which may have moved on since.
    const device::StoredIds &connected = device::storedIds();
    const device::Model *model = device::modelForIds(connected.vendorId, connected.productId);
    if (!model) {
        refuse(QStringLiteral("Unknow VID/PID"));
        return;
    }

    // The path chosen by Browse, not the field's text, which may have been typed.
    const firmware::CaptureImageCheck check = firmware::checkCaptureImage(m_capFirmwarePath, *model);
    if (check != firmware::CaptureImageCheck::Ok) {
        refuse(firmware::captureImageCheckText(check));
        return;
    }

    auto *worker = new UpdateCaptureThread(this, m_capFirmwarePath);
    m_updateCaptureThread = worker;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // A percent left at 100 by the previous burn would stop the timer at its
    // first tick if that came before the worker resets it.
    firmware::progressPercent().store(0);
    m_progressTimer->start();
    worker->start();
    if (!worker->isRunning() && !worker->isFinished()) {
        // The thread could not be created: nothing burns, so say so rather
        // than tick "0%" for ever.
        m_progressTimer->stop();
        delete worker;
        m_updateCaptureThread = nullptr;
        showMessage(QStringLiteral("Burn CAP...[Fail]"));
    }
}

void MainWindow::slotTimeoutExcute()
{
    const int percent = firmware::progressPercent().load();
    showMessage(QString::number(percent) + QLatin1Char('%'));
    if (percent > 99)
        m_progressTimer->stop();
}
