// The EDID file reader and its checks on any bytes: what parseEdidFile gives
// must be a table the checks and the hex writer take, and the hex text the
// program writes must read back as the same table.
#include "fuzz_support.h"

#include "core/edid/edid_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

constexpr int kBlock = 128;

// What checkEdidTable promises of a table it passes.
void checkPassedTable(const QByteArray &table)
{
    FUZZ_CHECK(!table.isEmpty() && table.size() % kBlock == 0);
    FUZZ_CHECK(static_cast<unsigned char>(table[0]) == 0x00 && static_cast<unsigned char>(table[7]) == 0x00);
    for (int i = 1; i < 7; ++i)
        FUZZ_CHECK(static_cast<unsigned char>(table[i]) == 0xFF);
    FUZZ_CHECK(static_cast<unsigned char>(table[126]) == table.size() / kBlock - 1);
}

void checkTable(const QByteArray &table)
{
    const QString why = edid::checkEdidTable(table);
    if (why.isEmpty())
        checkPassedTable(table);

    const QString hex = edid::edidHexText(table);
    if (table.isEmpty()) {
        FUZZ_CHECK(hex.isEmpty());
        return;
    }
    // 16 bytes a line, "xx" and a separator for each byte.
    FUZZ_CHECK(hex.size() == 3 * table.size());
    FUZZ_CHECK(hex.count(QLatin1Char('\n')) == (table.size() + 15) / 16);
    const edid::EdidFileContents again = edid::parseEdidFile(hex.toLatin1());
    FUZZ_CHECK(again.ok);
    FUZZ_CHECK(again.table == table);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 1024 * 1024)
        return -1;
    // Not a copy: a read past the end of the input is a read past the fuzzer's buffer.
    const QByteArray contents = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    const edid::EdidFileContents file = edid::parseEdidFile(contents);
    if (file.ok) {
        FUZZ_CHECK(file.error.isEmpty());
        FUZZ_CHECK(file.table.size() <= edid::kEdidMaxBytes);
        checkTable(file.table);
    } else {
        FUZZ_CHECK(!file.error.isEmpty());
    }

    // The flash write takes a binary file's first bytes unexamined, then checks them.
    checkTable(contents.left(edid::kEdidMaxBytes));
    return 0;
}
