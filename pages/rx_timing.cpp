// The RX Info page: the input's raw timing record.
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include "device/sdk.h"
#include "pages/decode_tables.h"
#include "pages/rx_timing.h"

namespace pages {

namespace {
// `offset` must lie inside record.bytes, since no range is checked here; the offsets in
// decodeRawTiming() are constants for that reason.
std::uint8_t byteAt(const CaptureRawTiming &record, int offset)
{
    return record.bytes[offset];
}

// The low byte comes first: bytes 80 07 (hex) give 0x80 | 0x700 = 0x780, which is 1920. Building
// the value from single bytes also makes it independent of the host's byte order.
std::uint16_t le16At(const CaptureRawTiming &record, int offset)
{
    return std::uint16_t(record.bytes[offset] | (record.bytes[offset + 1] << 8));
}

std::uint32_t le32At(const CaptureRawTiming &record, int offset)
{
    // Each byte is widened to 32 unsigned bits before the shift. As a plain int, a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return std::uint32_t(record.bytes[offset]) | (std::uint32_t(record.bytes[offset + 1]) << 8)
        | (std::uint32_t(record.bytes[offset + 2]) << 16) | (std::uint32_t(record.bytes[offset + 3]) << 24);
}
} // namespace

// The offsets are the record's layout and must move together if it changes. The last field takes
// bytes 32 to 35, so the record needs at least 36 bytes. In each pair the vertical value precedes
// the horizontal one.
RxTiming decodeRawTiming(const CaptureRawTiming &record)
{
    RxTiming t;
    t.scanFlags = byteAt(record, 0); // byte 1 is not used
    t.verticalTotal = le16At(record, 2);
    t.horizontalTotal = le16At(record, 4);
    t.verticalActive = le16At(record, 6);
    t.horizontalActive = le16At(record, 8);
    t.verticalStart = le16At(record, 10);
    t.horizontalStart = le16At(record, 12);
    t.verticalFrequency = le16At(record, 14);
    t.horizontalFrequency = le16At(record, 16);
    t.hdrMode = byteAt(record, 18);
    // From here 16-bit fields also sit at odd offsets (19 and 21), which the bytewise readers
    // handle without any alignment requirement.
    t.verticalSyncPulse = le16At(record, 19);
    t.horizontalSyncPulse = le16At(record, 21);
    t.hdmiMode = byteAt(record, 23);
    t.colourDepth = byteAt(record, 24);
    t.colourSpace = byteAt(record, 25);
    t.colourRange = byteAt(record, 26);
    t.colorimetry = byteAt(record, 27);
    t.extendedColorimetry = byteAt(record, 28);
    t.hdcp = byteAt(record, 29);
    t.tmdsClock = le16At(record, 30);
    t.pixelClockX1024 = le32At(record, 32);
    return t;
}

} // namespace pages

void MainWindow::on_BN_Info_Read_clicked()
{
    if (!m_connected)
        return;

    // Zeroed first, so that bytes the call might leave unwritten decode as 0 rather than as stack
    // contents. On a failed call the labels keep the values of the previous read.
    CaptureRawTiming record = {};
    if (device::sdk().AT_HdmiRX_GetRawTimingInfo(&record) != 0) {
        showMessage(QStringLiteral("HdmiRX_GetRawTimingInfo  [fail]"));
        return;
    }

    const pages::RxTiming t = pages::decodeRawTiming(record);
    ui->label_SCAN->setText(pages::scanModeText(t.scanFlags));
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
    ui->label_HDMI_MODE->setText(pages::hdmiModeText(t.hdmiMode));
    ui->label_CS->setText(pages::colourSpaceText(t.colourSpace));
    ui->label_CD->setText(pages::colourDepthText(t.colourDepth));
    ui->label_CR->setText(pages::colourRangeText(t.colourRange));
    ui->label_CM->setText(QString::number(t.colorimetry));
    ui->label_CM2->setText(QString::number(t.extendedColorimetry));
    ui->label_HDCP->setText(pages::rxInfoHdcpText(t.hdcp));
    ui->label_HDR->setText(pages::hdrModeText(t.hdrMode));

    showMessage(QStringLiteral("HdmiRX_GetRawTimingInfo  [OK]"));
}
