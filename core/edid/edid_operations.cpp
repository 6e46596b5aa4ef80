#include "core/edid/edid_operations.h"

#include "core/device/sdk.h"
#include "core/edid/edid.h"

#include <algorithm>
#include <array>

namespace ops {

namespace {

QString flashWriteFailText()
{
    return QStringLiteral("Write flash EDID table...[fail]");
}

} // namespace

Reading<unsigned char> readEdidMode()
{
    unsigned char mode = 0;
    return readingOf(device::sdk().AT_EDID_Get_EDID_mode(&mode), mode, QStringLiteral("Read EDID Mode...[fail]"));
}

Outcome setEdidMode(int mode)
{
    return outcomeOf(device::sdk().AT_EDID_Set_EDID_mode(mode), QStringLiteral("Set EDID Mode...[Done]"),
                     QStringLiteral("Set EDID Mode...[fail]"));
}

Reading<unsigned char> readDefaultFlashEdid()
{
    unsigned char slot = 0;
    return readingOf(device::sdk().AT_EDID_Flash_Get_Default_table(&slot), slot,
                     QStringLiteral("Get Default Flash EDID index...[fail]"));
}

Outcome setDefaultFlashEdid(unsigned char slot)
{
    return outcomeOf(device::sdk().AT_EDID_Flash_Set_Default_table(slot), QStringLiteral("Set Flash EDID table...[Done]"),
                     QStringLiteral("Set Flash EDID table...[fail]"));
}

Reading<QByteArray> readEdidTable(EdidSource source, unsigned char slot, int size)
{
    // The SDK writes `size` bytes; the buffer holds the largest table whatever the size asked.
    std::array<unsigned char, edid::kEdidMaxBytes> buffer{};
    const int length = std::clamp(size, 0, edid::kEdidMaxBytes);
    device::Sdk &sdk = device::sdk();
    int result = 0;
    QString failText;
    switch (source) {
    case EdidSource::Tx:
        result = sdk.AT_EDID_Get_TX_table(length, buffer.data());
        failText = QStringLiteral("Read Tx EDID...[fail]");
        break;
    case EdidSource::Ddc:
        result = sdk.AT_EDID_DDC_Get_RX_table(length, buffer.data());
        failText = QStringLiteral("Read DDC EDID...[fail]");
        break;
    case EdidSource::Flash:
        result = sdk.AT_EDID_Flash_Get_table(slot, buffer.data(), length);
        failText = QStringLiteral("Read Flash EDID...[fail]");
        break;
    }
    return readingOf(result, QByteArray(reinterpret_cast<const char *>(buffer.data()), length), failText);
}

Outcome writeFlashEdidTable(unsigned char slot, QByteArray table, int length)
{
    const int sent = std::clamp(length, 0, int(table.size()));
    return outcomeOf(device::sdk().AT_EDID_Flash_Set_table(slot, reinterpret_cast<unsigned char *>(table.data()), sent),
                     QStringLiteral("Write flash EDID table...[Done]"), flashWriteFailText());
}

Outcome flashEdidTableUnreadable()
{
    return {Status::NotSent, flashWriteFailText()};
}

Outcome flashEdidTableRefused(const QString &problem)
{
    return {Status::NotSent, flashWriteFailText() + QStringLiteral(" (") + problem + QLatin1Char(')')};
}

} // namespace ops
