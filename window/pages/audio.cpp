// The Audio Ctrl page.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/signal/decode_tables.h"
#include "core/signal/signal_operations.h"

#include <QtDebug>

#include <algorithm>
#include <cstdint>

void MainWindow::slot_Read_AudioInfo()
{
    const ops::Reading<unsigned char> format = ops::readAudioFormat();
    if (!format.ok()) {
        showMessage(format.text);
        return;
    }
    ui->label_AudioFormat->setText(sig::audioFormatText(format.value));

    const ops::Reading<unsigned char> rate = ops::readSamplingRate();
    if (!rate.ok()) {
        showMessage(rate.text);
        return;
    }
    ui->label_AudioSample->setText(sig::samplingRateText(rate.value));

    // Only the spin box shows the input gain: it drives nothing, so nothing
    // is written back. The slider stays where the user left it.
    const ops::Reading<std::int16_t> inputGain = ops::readRxGain();
    if (!inputGain.ok()) {
        showMessage(inputGain.text);
        return;
    }
    ui->SB_HDMIRX_GAIN->setValue(inputGain.value);

    // A changed box writes its state back through slot_CheckBoxStateChanged;
    // the device then hears the state it just reported.
    const ops::Reading<unsigned char> mute = ops::readDacMute();
    if (!mute.ok()) {
        showMessage(mute.text);
        return;
    }
    ui->CB_DACHP_MUTE->setChecked(mute.value != 0);

    const ops::Reading<std::int16_t> hpGain = ops::readHpOutGain();
    if (!hpGain.ok()) {
        showMessage(hpGain.text);
        return;
    }
    QSlider *slider = ui->HS_HPOUT_GAIN;
    const int shown = std::clamp<int>(hpGain.value, slider->minimum(), slider->maximum());
    if (shown != slider->value()) {
        // The slider's valueChanged would send the gain just read straight back.
        m_skipHpOutGainApply = true;
        slider->setValue(shown);
    }
}

void MainWindow::slot_setHDMIRX_Gain(int index)
{
    ops::setRxGain(index); // reports nothing
}

void MainWindow::slot_setHPOut_Gain(int index)
{
    if (m_skipHpOutGainApply) {
        m_skipHpOutGainApply = false;
        return;
    }
    qDebug("HPOut Task");
    if (const ops::Outcome set = ops::setHpOutGain(std::int16_t(index)); !set.ok())
        showMessage(set.text);
}

void MainWindow::slot_CheckBoxStateChanged(int state)
{
    if (!m_uiReady)
        return;
    ops::setDacMute(state == Qt::Checked); // reports nothing
}
