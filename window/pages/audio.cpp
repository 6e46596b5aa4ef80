// The Audio Ctrl page.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/sdk.h"
#include "core/signal/decode_tables.h"

#include <QtDebug>

#include <algorithm>
#include <cstdint>

void MainWindow::slot_Read_AudioInfo()
{
    device::Sdk &sdk = device::sdk();

    unsigned char format = 0;
    if (sdk.AT_Audio_Get_HdmiRX_AudioFormat(&format) != 0) {
        showMessage(QStringLiteral("Read Audio Format...[fail]"));
        return;
    }
    ui->label_AudioFormat->setText(sig::audioFormatText(format));

    unsigned char rate = 0;
    if (sdk.AT_Audio_Get_HdmiRX_AudioSamplingRate(&rate) != 0) {
        showMessage(QStringLiteral("Read Audio Sampling Rate...[fail]"));
        return;
    }
    ui->label_AudioSample->setText(sig::samplingRateText(rate));

    // Only the spin box shows the input gain: it drives nothing, so nothing
    // is written back. The slider stays where the user left it.
    std::int16_t inputGain = 0;
    if (sdk.AT_Audio_Get_HdmiDPRX_VolumeGain(&inputGain) != 0) {
        showMessage(QStringLiteral("Read HDMI RX gain...[fail]"));
        return;
    }
    ui->SB_HDMIRX_GAIN->setValue(inputGain);

    // A changed box writes its state back through slot_CheckBoxStateChanged;
    // the device then hears the state it just reported.
    unsigned char mute = 0;
    if (sdk.AT_Audio_Get_DACHP_Mute(&mute) != 0) {
        showMessage(QStringLiteral("Read DAC mute...[fail]"));
        return;
    }
    ui->CB_DACHP_MUTE->setChecked(mute != 0);

    std::int16_t hpGain = 0;
    if (sdk.AT_Audio_Get_HPOUTgain(&hpGain) != 0) {
        showMessage(QStringLiteral("Get HPOut gain...[fail]"));
        return;
    }
    QSlider *slider = ui->HS_HPOUT_GAIN;
    const int shown = std::clamp<int>(hpGain, slider->minimum(), slider->maximum());
    if (shown != slider->value()) {
        // The slider's valueChanged would send the gain just read straight back.
        m_skipHpOutGainApply = true;
        slider->setValue(shown);
    }
}

void MainWindow::slot_setHDMIRX_Gain(int index)
{
    device::sdk().AT_Audio_Set_HdmiDPRX_VolumeGain(index); // reports nothing
}

void MainWindow::slot_setHPOut_Gain(int index)
{
    if (m_skipHpOutGainApply) {
        m_skipHpOutGainApply = false;
        return;
    }
    qDebug("HPOut Task");
    std::int16_t gain = std::int16_t(index);
    if (device::sdk().AT_Audio_Set_HPOUTgain(&gain) != 0)
        showMessage(QStringLiteral("Audio Set HPOut gain...[fail]"));
}

void MainWindow::slot_CheckBoxStateChanged(int state)
{
    if (!m_uiReady)
        return;
    device::sdk().AT_Audio_Set_DACHP_Mute(state == Qt::Checked ? 1 : 0); // reports nothing
}
