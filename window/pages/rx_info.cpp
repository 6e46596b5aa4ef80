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
    if (!sig::signalPresent(t)) {
        const QString none = QStringLiteral("No signal");
        for (QLabel *label : {ui->label_SCAN, ui->label_HTotal, ui->label_VTotal, ui->label_HActive, ui->label_VActive,
                              ui->label_HS, ui->label_VS, ui->label_HFreq, ui->label_VFreq, ui->label_TMDS,
                              ui->label_PCLK1024, ui->label_HSP, ui->label_VSP, ui->label_HDMI_MODE, ui->label_CS,
                              ui->label_CD, ui->label_CR, ui->label_CM, ui->label_CM2, ui->label_HDCP, ui->label_HDR})
            label->setText(none);
        showMessage(record.text);
        return;
    }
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
