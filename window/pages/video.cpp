// The Video Ctrl page.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/signal/decode_tables.h"
#include "core/signal/signal_operations.h"

void MainWindow::slot_switchInputSrc()
{
    unsigned char source;
    if (sender() == ui->RB_Src_HDMI)
        source = 0;
    else if (sender() == ui->RB_Src_DP)
        source = 1;
    else
        return;
    ops::switchInputSource(source); // the page reports nothing for a switch
}

void MainWindow::slot_Set_RxHPD()
{
    int level;
    if (sender() == ui->BN_RX_HPD_ON)
        level = 1;
    else if (sender() == ui->BN_RX_HPD_OFF)
        level = 0;
    else
        return;
    ops::setRxHotPlug(level); // the page reports nothing for a hot-plug change
}

void MainWindow::slot_Read_VideoInfo()
{
    // setChecked() raises no clicked(), so showing the source sends no switch.
    const ops::Reading<unsigned char> sourceRead = ops::readInputSource();
    if (!sourceRead.ok()) {
        showMessage(sourceRead.text);
        return;
    }
    const unsigned char source = sourceRead.value;
    QRadioButton *current = source == 0 ? ui->RB_Src_HDMI : ui->RB_Src_DP;
    QRadioButton *other = source == 0 ? ui->RB_Src_DP : ui->RB_Src_HDMI;
    current->setChecked(true);
    other->setChecked(false);

    const ops::Reading<int> hotPlug = ops::readTxHotPlug();
    if (!hotPlug.ok()) {
        showMessage(hotPlug.text);
        return;
    }
    ui->label_TX_HPD->setText(sig::txHotPlugText(hotPlug.value));

    const ops::Reading<std::array<std::uint32_t, 3>> timingRead = ops::readOutputTiming();
    if (!timingRead.ok()) {
        showMessage(timingRead.text);
        return;
    }
    const std::array<std::uint32_t, 3> &timing = timingRead.value; // width, height, frame rate x100

    // The timing is shown only together with the format it belongs to.
    const ops::Reading<unsigned char> format = ops::readUvcFormat();
    if (!format.ok()) {
        showMessage(format.text);
        return;
    }
    ui->label_TX_UVC_Format->setText(sig::uvcFormatText(format.value));
    ui->label_TX_OutputTimming->setText(sig::outputTimingText(timing[0], timing[1], timing[2]));

    const ops::Reading<std::array<unsigned char, 2>> versionsRead = ops::readHdcpVersions();
    if (!versionsRead.ok()) {
        showMessage(versionsRead.text);
        return;
    }
    const std::array<unsigned char, 2> &versions = versionsRead.value; // RX, TX
    ui->label_RX_HDCP->setText(sig::hdcpVersionText(versions[0]));
    ui->label_TX_HDCP->setText(sig::hdcpVersionText(versions[1]));

    // As above: setChecked() raises no clicked(), so the TX HDCP switch does not run.
    const bool txHdcpOn = versions[1] == 1 || versions[1] == 2;
    QRadioButton *txChecked = txHdcpOn ? ui->RB_TX_HDCP_ON : ui->RB_TX_HDCP_OFF;
    QRadioButton *txUnchecked = txHdcpOn ? ui->RB_TX_HDCP_OFF : ui->RB_TX_HDCP_ON;
    txChecked->setChecked(true);
    txUnchecked->setChecked(false);
}
