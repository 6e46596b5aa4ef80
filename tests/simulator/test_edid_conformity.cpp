// Every EDID table the simulated device holds or presents (each flash slot,
// the TX EDID, the DDC table in each EDID mode) and the sample EDID files of
// uvccap-make-samples, through the real `edid-decode --check`: no failure and
// no warning, so the tables the program reads, writes and presents are ones a
// real source would take.
#include "simulator_host.h"

#include "simulator/images.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace simtest;

namespace {

constexpr int kBlock = 128;
constexpr int kSlotBytes = 512;

// The report's section headings, each on a line of its own before its
// findings: present only when there is something in the section.
const QByteArray kWarningsHeading = "Warnings:";
const QByteArray kFailuresHeading = "Failures:";

// What `edid-decode --check` made of a table. It exits with non-zero for a
// failure; a warning only shows in its report.
struct Verdict {
    bool ran = false;
    int exitCode = -1;
    bool warnings = false;
    bool failures = false;
    QString report;   // the tool's whole output, or why it did not run
    QString findings; // the report from its first heading on

    bool clean() const { return ran && exitCode == 0 && !warnings && !failures; }
    // QtTest cuts a failure's message at 1 KiB: the findings go there, the
    // whole report (the table's hex dump and decoding) is logged before.
    QString why() const
    {
        return ran ? QStringLiteral("edid-decode --check exited with %1\n%2").arg(exitCode).arg(findings) : report;
    }
};

// Runs `edid-decode --check` over `table`, written to `path`.
Verdict check(const QString &tool, const QString &path, const Bytes &table)
{
    Verdict v;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char *>(table.data()), qint64(table.size())) != qint64(table.size())) {
        v.report = QStringLiteral("cannot write %1").arg(path);
        return v;
    }
    file.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, {QStringLiteral("--check"), path});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) {
        v.report = QStringLiteral("edid-decode did not run to its end: %1").arg(p.errorString());
        return v;
    }
    const QByteArray report = p.readAll();
    int start = 0;
    for (const QByteArray &line : report.split('\n')) {
        const bool warnings = line.trimmed() == kWarningsHeading;
        const bool failures = line.trimmed() == kFailuresHeading;
        if ((warnings || failures) && v.findings.isEmpty())
            v.findings = QString::fromLocal8Bit(report.mid(start));
        v.warnings = v.warnings || warnings;
        v.failures = v.failures || failures;
        start += line.size() + 1;
    }
    v.ran = true;
    v.exitCode = p.exitCode();
    v.report = QString::fromLocal8Bit(report);
    return v;
}

// A table read from the device: 512 bytes, the table (128 bytes a block, as
// many blocks as its base block counts), then the erased rest of the slot.
// Empty when what follows the table is not all 0xFF.
Bytes stripPadding(const unsigned char *buf)
{
    const int size = kBlock * (1 + buf[126]);
    if (size > kSlotBytes || !std::all_of(buf + size, buf + kSlotBytes, [](unsigned char b) { return b == 0xFF; }))
        return {};
    return Bytes(buf, buf + size);
}

void reseal(Bytes &table, int block)
{
    unsigned sum = 0;
    for (int i = 0; i < kBlock - 1; ++i)
        sum += table[std::size_t(block * kBlock + i)];
    table[std::size_t(block * kBlock + kBlock - 1)] = static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

} // namespace

enum Source { FlashSlot, TxTable, DdcTable, SampleFile };

Q_DECLARE_METATYPE(Source)

class TestEdidConformity : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_tool;
    QString m_samples;

    QString tablePath() const
    {
        QString tag = QString::fromLatin1(QTest::currentDataTag());
        tag.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        return m_dir.filePath(tag + QStringLiteral(".bin"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_tool = QStandardPaths::findExecutable(QStringLiteral("edid-decode"));
        QVERIFY2(!m_tool.isEmpty(), "edid-decode is not on the PATH: install the Debian package edid-decode "
                                    "(scripts/test does)");
        const QString maker = QCoreApplication::applicationDirPath() + QStringLiteral("/uvccap-make-samples");
        QVERIFY2(QFileInfo::exists(maker), qPrintable(maker));
        m_samples = m_dir.filePath(QStringLiteral("samples"));
        QProcess p;
        p.start(maker, {m_samples});
        QVERIFY(p.waitForFinished(-1));
        QCOMPARE(p.exitCode(), 0);
    }
    void init()
    {
        sim::reset();
        sim::setLatencies(sim::Latencies::zero());
    }
    void cleanupTestCase() { sim::reset(); }

    // Each row: where the table comes from, and what it must be (its size and
    // monitor name, so that every row checks the table it means).
    void tablesPassTheCheck_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<int>("slot"); // flash slot; the default slot for DDC
        QTest::addColumn<int>("mode"); // EDID mode, for DDC
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("name");

        const int slotBytes[7] = {256, 256, 256, 384, 512, 256, 256};
        for (int slot = 0; slot < 7; ++slot)
            QTest::addRow("flash slot %d", slot) << FlashSlot << slot << 0 << QString() << slotBytes[slot]
                                                 << QStringLiteral("SIM EDID %1").arg(slot);
        QTest::newRow("TX EDID") << TxTable << 0 << 0 << QString() << 256 << QStringLiteral("SIM EDID 200");
        for (int mode = 0; mode < 4; ++mode) {
            for (int slot = 0; slot < 7; ++slot) {
                // 1: the TX EDID; 3: the slot's base block before the TX
                // EDID's extension; 0 and 2: the slot.
                const int size = mode == 1 || mode == 3 ? 256 : slotBytes[slot];
                const QString name = QStringLiteral("SIM EDID %1").arg(mode == 1 ? 200 : slot);
                QTest::addRow("DDC, mode %d, default slot %d", mode, slot)
                    << DdcTable << slot << mode << QString() << size << name;
            }
        }
        int variant = 50;
        for (int size : {256, 384, 512})
            QTest::addRow("sample edid_%d.bin", size) << SampleFile << 0 << 0 << QStringLiteral("edid_%1.bin").arg(size)
                                                      << size << QStringLiteral("SIM EDID %1").arg(variant++);
    }
    void tablesPassTheCheck()
    {
        QFETCH(Source, source);
        QFETCH(int, slot);
        QFETCH(int, mode);
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(QString, name);

        Bytes table;
        if (source == SampleFile) {
            QFile f(m_samples + QLatin1Char('/') + file);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
            const QByteArray data = f.readAll();
            table.assign(data.begin(), data.end());
        } else {
            QVERIFY(openUnit());
            unsigned char buf[kSlotBytes] = {};
            if (source == FlashSlot) {
                QCOMPARE(AT_EDID_Flash_Get_table(static_cast<unsigned char>(slot), buf, kSlotBytes), 0);
            } else if (source == TxTable) {
                QCOMPARE(AT_EDID_Get_TX_table(kSlotBytes, buf), 0);
            } else {
                QCOMPARE(AT_EDID_Set_EDID_mode(mode), 0);
                QCOMPARE(AT_EDID_Flash_Set_Default_table(static_cast<unsigned char>(slot)), 0);
                QCOMPARE(AT_EDID_DDC_Get_RX_table(kSlotBytes, buf), 0);
            }
            table = stripPadding(buf);
            QVERIFY2(!table.empty(), "the table is not followed by 0xFF padding to the end of its 512 bytes");
        }
        QCOMPARE(int(table.size()), size);
        QCOMPARE(QString::fromStdString(sim::images::edidMonitorName(table.data(), table.size())), name);

        const Verdict v = check(m_tool, tablePath(), table);
        if (!v.clean())
            qWarning().noquote() << v.report;
        QVERIFY2(v.clean(), qPrintable(v.why()));
    }

    // The check above must see a complaint when there is one, a failure (the
    // tool exits with non-zero) and a warning alone (it exits with 0): slot
    // 0's table with one fault each, its checksum made right again.
    void complaintsAreSeen_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("failure");
        QTest::newRow("sRGB chromaticities, sRGB not signalled") << 24 << 0x0A << true;
        QTest::newRow("a numeric serial besides the serial descriptor") << 12 << 0x01 << false;
    }
    void complaintsAreSeen()
    {
        QFETCH(int, offset);
        QFETCH(int, value);
        QFETCH(bool, failure);
        Bytes table = sim::images::makeEdid(0, 2);
        QVERIFY(table[std::size_t(offset)] != value);
        table[std::size_t(offset)] = static_cast<std::uint8_t>(value);
        reseal(table, offset / kBlock);
        QVERIFY(sim::images::edidValid(table.data(), table.size()));

        const Verdict v = check(m_tool, tablePath(), table);
        QVERIFY2(v.ran, qPrintable(v.report));
        QVERIFY2(!v.clean(), "edid-decode --check found nothing wrong with a faulty table");
        QCOMPARE(v.exitCode != 0, failure);
        QCOMPARE(v.failures, failure);
        QCOMPARE(v.warnings, !failure);
    }
};

QTEST_MAIN(TestEdidConformity)
#include "test_edid_conformity.moc"
