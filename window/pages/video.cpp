// The Video Ctrl page.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/sdk.h"
#include "core/signal/decode_tables.h"

#include <cstdint>

void MainWindow::slot_switchInputSrc()
{
    unsigned char source;
    if (sender() == ui->RB_Src_HDMI)
        source = 0;
    else if (sender() == ui->RB_Src_DP)
        source = 1;
    else
        return;
    device::sdk().AT_Input_Source_Switch(&source); // the page reports nothing for a switch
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
    device::sdk().AT_HdmiRX_Set_HPD(level); // the page reports nothing for a hot-plug change
}

void MainWindow::slot_Read_VideoInfo()
{
    device::Sdk &sdk = device::sdk();

    // setChecked() raises no clicked(), so showing the source sends no switch.
    unsigned char source = 0;
    if (sdk.AT_Get_Current_Input_Source(&source) != 0) {
        showMessage(QStringLiteral("Read Input Source...[fail]"));
        return;
    }
    QRadioButton *current = source == 0 ? ui->RB_Src_HDMI : ui->RB_Src_DP;
    QRadioButton *other = source == 0 ? ui->RB_Src_DP : ui->RB_Src_HDMI;
    current->setChecked(true);
    other->setChecked(false);

    int hotPlug = 0;
    if (sdk.AT_HdmiTX_Get_HPD_Status(&hotPlug) != 0) {
        showMessage(QStringLiteral("Read HPD Status...[fail]"));
        return;
    }
    ui->label_TX_HPD->setText(sig::txHotPlugText(hotPlug));

    std::uint32_t timing[3] = {0, 0, 0}; // width, height, frame rate x100
    if (sdk.AT_UVC_Get_Output_Timing(timing) != 0) {
        showMessage(QStringLiteral("Read Output Timming...[fail]"));
        return;
    }

    // The timing is shown only together with the format it belongs to.
    unsigned char format = 0;
    if (sdk.AT_UVC_Get_VideoFormat(&format) != 0) {
        showMessage(QStringLiteral("Read UVC Format...[fail]"));
        return;
    }
    ui->label_TX_UVC_Format->setText(sig::uvcFormatText(format));
    ui->label_TX_OutputTimming->setText(sig::outputTimingText(timing[0], timing[1], timing[2]));

    unsigned char versions[2] = {0, 0}; // RX, TX
    if (sdk.AT_Get_RX_TX_HDCP_Version(versions) != 0) {
        showMessage(QStringLiteral("Read HDCP status...[fail]"));
        return;
    }
    ui->label_RX_HDCP->setText(sig::hdcpVersionText(versions[0]));
    ui->label_TX_HDCP->setText(sig::hdcpVersionText(versions[1]));

    // As above: setChecked() raises no clicked(), so the TX HDCP switch does not run.
    const bool txHdcpOn = versions[1] == 1 || versions[1] == 2;
    QRadioButton *txChecked = txHdcpOn ? ui->RB_TX_HDCP_ON : ui->RB_TX_HDCP_OFF;
    QRadioButton *txUnchecked = txHdcpOn ? ui->RB_TX_HDCP_OFF : ui->RB_TX_HDCP_ON;
    txChecked->setChecked(true);
    txUnchecked->setChecked(false);
}
