// The RX Info page: the input's raw timing record.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/signal/decode_tables.h"
#include "core/signal/rx_timing.h"
#include "core/signal/signal_operations.h"

void MainWindow::on_BN_Info_Read_clicked()
{
    if (!m_connected)
        return;

    const ops::Reading<CaptureRawTiming> record = ops::readRawTiming();
    if (!record.ok()) {
        showMessage(record.text);
        return;
    }

    const sig::RxTiming t = sig::decodeRawTiming(record.value);
    ui->label_SCAN->setText(sig::scanModeText(t.scanFlags));
    ui->label_HTotal->setText(QString::number(t.horizontalTotal));
    ui->label_VTotal->setText(QString::number(t.verticalTotal));
    ui->label_HActive->setText(QString::number(t.horizontalActive));
    ui->label_VActive->setText(QString::number(t.verticalActive));
    ui->label_HS->setText(QString::number(t.horizontalStart));
    ui->label_VS->setText(QString::number(t.verticalStart));
    ui->label_HFreq->setText(QString::number(t.horizontalFrequency));
    ui->label_VFreq->setText(QString::number(t.verticalFrequency));
    ui->label_TMDS->setText(QString::number(t.tmdsClock));
    ui->label_PCLK1024->setText(QString::number(t.pixelClockX1024));
    ui->label_HSP->setText(QString::number(t.horizontalSyncPulse));
    ui->label_VSP->setText(QString::number(t.verticalSyncPulse));
    ui->label_HDMI_MODE->setText(sig::hdmiModeText(t.hdmiMode));
    ui->label_CS->setText(sig::colourSpaceText(t.colourSpace));
    ui->label_CD->setText(sig::colourDepthText(t.colourDepth));
    ui->label_CR->setText(sig::colourRangeText(t.colourRange));
    ui->label_CM->setText(QString::number(t.colorimetry));
    ui->label_CM2->setText(QString::number(t.extendedColorimetry));
    ui->label_HDCP->setText(sig::rxInfoHdcpText(t.hdcp));
    ui->label_HDR->setText(sig::hdrModeText(t.hdrMode));

    showMessage(record.text);
}
