// The device operations against the recording fake SDK: for each, the calls
// it makes, and its status, value and text when the SDK takes the call and
// when it refuses it.
#include "fake_sdk.h"
#include "test_support.h"

#include "core/debug/debug_operations.h"
#include "core/edid/edid_operations.h"
#include "core/firmware/channel.h"
#include "core/firmware/identity_operations.h"
#include "core/signal/signal_operations.h"

#include <QtTest>

#include <functional>

namespace {

// What a test sees of one operation's end.
struct Seen {
    ops::Status status = ops::Status::Done;
    QString text;
    QString value; // a reading's value as text; empty for an outcome
};

QString shown(unsigned char value) { return QString::number(value); }
QString shown(const QByteArray &bytes) { return fakeBytes(bytes); }
QString shown(const QString &text) { return text; }
QString shown(int value) { return QString::number(value); }
QString shown(std::int16_t value) { return QString::number(value); }
template <typename T, std::size_t N> QString shown(const std::array<T, N> &values)
{
    QStringList parts;
    for (const T &value : values)
        parts << QString::number(value);
    return parts.join(QLatin1Char(','));
}
QString shown(const CaptureRawTiming &record)
{
    return fakeBytes(QByteArray(reinterpret_cast<const char *>(record.bytes), int(sizeof record.bytes)));
}

Seen seen(const ops::Outcome &outcome) { return {outcome.status, outcome.text, QString()}; }
template <typename T> Seen seen(const ops::Reading<T> &reading)
{
    return {reading.status, reading.text, reading.ok() ? shown(reading.value) : QString()};
}

using Run = std::function<Seen()>;

// Fixture bytes that a zeroed or skipped copy cannot imitate.
const QByteArray kTable = QByteArray::fromHex("00FFFFFFFFFFFF00CC5A");

} // namespace

Q_DECLARE_METATYPE(Run)
Q_DECLARE_METATYPE(ops::Status)

class TestOperations : public QObject {
    Q_OBJECT
private slots:
    void calls_data();
    void calls();
    void failsWhenTheSdkRefuses_data();
    void failsWhenTheSdkRefuses();
    void refusedInputSendsNothing_data();
    void refusedInputSendsNothing();

private:
    void table();
};

namespace {

// A row of an operation of one SDK call, which its failing run refuses with 1.
void oneCall(const char *name, const Run &run, const QString &outputOp, const QByteArray &output, const QString &call,
             const QString &doneText, const QString &doneValue, const QString &failText)
{
    const QString op = call.left(call.indexOf(QLatin1Char('(')));
    QTest::newRow(name) << run << outputOp << output << QStringList{call} << doneText << doneValue << op << 1
                        << QStringList{call} << failText;
}

template <typename T> QByteArray bytesOf(T value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), int(sizeof value));
}

} // namespace

void TestOperations::table()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<QString>("outputOp");      // the getter whose output is scripted
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("calls");      // on success
    QTest::addColumn<QString>("doneText");
    QTest::addColumn<QString>("doneValue");
    QTest::addColumn<QString>("failingOp");      // the call refused in the failing run
    QTest::addColumn<int>("failResult");
    QTest::addColumn<QStringList>("failCalls");
    QTest::addColumn<QString>("failText");

    // ---- EDID
    QTest::newRow("read EDID mode")
        << Run([] { return seen(ops::readEdidMode()); }) << "AT_EDID_Get_EDID_mode" << QByteArray(1, '\x02')
        << QStringList{"AT_EDID_Get_EDID_mode()"} << QString() << "2" << "AT_EDID_Get_EDID_mode" << 1
        << QStringList{"AT_EDID_Get_EDID_mode()"} << "Read EDID Mode...[fail]";
    QTest::newRow("set EDID mode")
        << Run([] { return seen(ops::setEdidMode(3)); }) << QString() << QByteArray()
        << QStringList{"AT_EDID_Set_EDID_mode(3)"} << "Set EDID Mode...[Done]" << QString() << "AT_EDID_Set_EDID_mode"
        << 1 << QStringList{"AT_EDID_Set_EDID_mode(3)"} << "Set EDID Mode...[fail]";
    QTest::newRow("read default flash slot")
        << Run([] { return seen(ops::readDefaultFlashEdid()); }) << "AT_EDID_Flash_Get_Default_table"
        << QByteArray(1, '\x05') << QStringList{"AT_EDID_Flash_Get_Default_table()"} << QString() << "5"
        << "AT_EDID_Flash_Get_Default_table" << 1 << QStringList{"AT_EDID_Flash_Get_Default_table()"}
        << "Get Default Flash EDID index...[fail]";
    QTest::newRow("set default flash slot")
        << Run([] { return seen(ops::setDefaultFlashEdid(6)); }) << QString() << QByteArray()
        << QStringList{"AT_EDID_Flash_Set_Default_table(6)"} << "Set Flash EDID table...[Done]" << QString()
        << "AT_EDID_Flash_Set_Default_table" << 1 << QStringList{"AT_EDID_Flash_Set_Default_table(6)"}
        << "Set Flash EDID table...[fail]";
    // A read returns exactly the size asked, the scripted bytes then the buffer's zeros.
    const QByteArray table16 = kTable + QByteArray(6, '\0');
    QTest::newRow("read TX table")
        << Run([] { return seen(ops::readEdidTable(ops::EdidSource::Tx, 4, 16)); }) << "AT_EDID_Get_TX_table" << kTable
        << QStringList{"AT_EDID_Get_TX_table(16)"} << QString() << fakeBytes(table16) << "AT_EDID_Get_TX_table" << 1
        << QStringList{"AT_EDID_Get_TX_table(16)"} << "Read Tx EDID...[fail]";
    QTest::newRow("read DDC table")
        << Run([] { return seen(ops::readEdidTable(ops::EdidSource::Ddc, 4, 16)); }) << "AT_EDID_DDC_Get_RX_table"
        << kTable << QStringList{"AT_EDID_DDC_Get_RX_table(16)"} << QString() << fakeBytes(table16)
        << "AT_EDID_DDC_Get_RX_table" << 1 << QStringList{"AT_EDID_DDC_Get_RX_table(16)"} << "Read DDC EDID...[fail]";
    QTest::newRow("read flash table")
        << Run([] { return seen(ops::readEdidTable(ops::EdidSource::Flash, 4, 16)); }) << "AT_EDID_Flash_Get_table"
        << kTable << QStringList{"AT_EDID_Flash_Get_table(4,16)"} << QString() << fakeBytes(table16)
        << "AT_EDID_Flash_Get_table" << 1 << QStringList{"AT_EDID_Flash_Get_table(4,16)"}
        << "Read Flash EDID...[fail]";
    const QString written = QStringLiteral("AT_EDID_Flash_Set_table(2,%1,4)").arg(fakeBytes(kTable.left(4)));
    QTest::newRow("write flash table, first bytes")
        << Run([] { return seen(ops::writeFlashEdidTable(2, kTable, 4)); }) << QString() << QByteArray()
        << QStringList{written} << "Write flash EDID table...[Done]" << QString() << "AT_EDID_Flash_Set_table" << 1
        << QStringList{written} << "Write flash EDID table...[fail]";

    // ---- Identity and maintenance
    QTest::newRow("read capture version")
        << Run([] { return seen(ops::readCaptureVersion()); }) << "AT_Get_Customer_Ver" << QByteArray("1.0.7-cc")
        << QStringList{"AT_Get_Customer_Ver()"} << QString() << "1.0.7-cc" << "AT_Get_Customer_Ver" << 1
        << QStringList{"AT_Get_Customer_Ver()"} << "Get Capture Version [fail]";
    QTest::newRow("read UVC name")
        << Run([] { return seen(ops::readUvcName()); }) << "AT_Get_UVC_Name" << QByteArray("Cam CC")
        << QStringList{"AT_Get_UVC_Name(100,0)"} << QString() << "Cam CC" << "AT_Get_UVC_Name" << 1
        << QStringList{"AT_Get_UVC_Name(100,0)"} << "Get UVC name [fail]";
    // The USB string reads fail by a negative length.
    QTest::newRow("read manufacturer")
        << Run([] { return seen(ops::readUsbString(ops::UsbString::Manufacturer)); }) << "AT_USB_Get_iManufacturer"
        << QByteArray("Maker CC") << QStringList{"AT_USB_Get_iManufacturer(64)"} << QString() << "Maker CC"
        << "AT_USB_Get_iManufacturer" << -1 << QStringList{"AT_USB_Get_iManufacturer(64)"}
        << "Get iManufacturer [fail]";
    QTest::newRow("read product")
        << Run([] { return seen(ops::readUsbString(ops::UsbString::Product)); }) << "AT_USB_Get_iProduct"
        << QByteArray("Box CC") << QStringList{"AT_USB_Get_iProduct(64)"} << QString() << "Box CC"
        << "AT_USB_Get_iProduct" << -1 << QStringList{"AT_USB_Get_iProduct(64)"} << "Get iProduct [fail]";
    QTest::newRow("read serial number")
        << Run([] { return seen(ops::readSerialNumber()); }) << "AT_USB_Get_SerialNum" << QByteArray("SN-CC01")
        << QStringList{"AT_USB_Get_SerialNum(100,0)"} << QString() << "SN-CC01" << "AT_USB_Get_SerialNum" << 1
        << QStringList{"AT_USB_Get_SerialNum(100,0)"} << "Read Serial Number...[fail]";
    // Blanks at the ends are part of the number.
    const QString serialSent = QStringLiteral("AT_USB_Set_SerialNum(%1,5)").arg(fakeBytes(QByteArray(" A-1 ")));
    QTest::newRow("set serial number")
        << Run([] { return seen(ops::setSerialNumber(QStringLiteral(" A-1 "))); }) << QString() << QByteArray()
        << QStringList{serialSent} << "Set Serial Number...[OK]" << QString() << "AT_USB_Set_SerialNum" << 1
        << QStringList{serialSent} << "Set Serial Number...[fail]";
    QTest::newRow("burn HDCP key")
        << Run([] { return seen(ops::burnHdcpKey(QStringLiteral("/keys/k\u00e9y.bin"))); }) << QString()
        << QByteArray() << QStringList{QStringLiteral("burnHDCP(/keys/k\u00e9y.bin)")} << "Burn HDCP...[OK]"
        << QString() << "burnHDCP" << 1 << QStringList{QStringLiteral("burnHDCP(/keys/k\u00e9y.bin)")}
        << "Burn HDCP...[Fail]";
    QTest::newRow("reboot")
        << Run([] { return seen(ops::reboot()); }) << QString() << QByteArray() << QStringList{"AT_Set_System_Reboot()"}
        << "Reboot...[OK]" << QString() << "AT_Set_System_Reboot" << 1 << QStringList{"AT_Set_System_Reboot()"}
        << "Reboot...[fail]";
    QTest::newRow("restore to default")
        << Run([] { return seen(ops::restoreToDefault()); }) << QString() << QByteArray()
        << QStringList{"AT_RestoreToDefault()"} << "Restore to default...[OK]" << QString() << "AT_RestoreToDefault"
        << 1 << QStringList{"AT_RestoreToDefault()"} << "Restore to default...[fail]";

    // ---- RX timing, video, audio
    QByteArray record(int(sizeof(CaptureRawTiming)), '\0');
    for (int i = 0; i < record.size(); ++i)
        record[i] = char(0xC0 + i);
    oneCall("read RX timing", [] { return seen(ops::readRawTiming()); }, "AT_HdmiRX_GetRawTimingInfo", record,
            "AT_HdmiRX_GetRawTimingInfo()", "HdmiRX_GetRawTimingInfo  [OK]", fakeBytes(record),
            "HdmiRX_GetRawTimingInfo  [fail]");
    oneCall("read input source", [] { return seen(ops::readInputSource()); }, "AT_Get_Current_Input_Source",
            QByteArray(1, '\x01'), "AT_Get_Current_Input_Source()", QString(), "1", "Read Input Source...[fail]");
    oneCall("switch input source", [] { return seen(ops::switchInputSource(1)); }, QString(), QByteArray(),
            "AT_Input_Source_Switch(1)", QString(), QString(), "Switch Input Source...[fail]");
    oneCall("set RX hot-plug", [] { return seen(ops::setRxHotPlug(1)); }, QString(), QByteArray(),
            "AT_HdmiRX_Set_HPD(1)", QString(), QString(), "Set RX HPD...[fail]");
    oneCall("read TX hot-plug", [] { return seen(ops::readTxHotPlug()); }, "AT_HdmiTX_Get_HPD_Status", bytesOf<int>(3),
            "AT_HdmiTX_Get_HPD_Status()", QString(), "3", "Read HPD Status...[fail]");
    const std::array<std::uint32_t, 3> timing = {1920, 1080, 5994};
    oneCall("read output timing", [] { return seen(ops::readOutputTiming()); }, "AT_UVC_Get_Output_Timing",
            bytesOf(timing), "AT_UVC_Get_Output_Timing()", QString(), "1920,1080,5994", "Read Output Timming...[fail]");
    oneCall("read UVC format", [] { return seen(ops::readUvcFormat()); }, "AT_UVC_Get_VideoFormat",
            QByteArray(1, '\x02'), "AT_UVC_Get_VideoFormat()", QString(), "2", "Read UVC Format...[fail]");
    oneCall("read HDCP versions", [] { return seen(ops::readHdcpVersions()); }, "AT_Get_RX_TX_HDCP_Version",
            QByteArray::fromHex("0102"), "AT_Get_RX_TX_HDCP_Version()", QString(), "1,2", "Read HDCP status...[fail]");
    oneCall("set TX HDCP off", [] { return seen(ops::setTxHdcp(false)); }, QString(), QByteArray(),
            "AT_SetHDMI_HDCP_OnOff(0)", QString(), QString(), "Set TX HDCP...[fail]");
    oneCall("read audio format", [] { return seen(ops::readAudioFormat()); }, "AT_Audio_Get_HdmiRX_AudioFormat",
            QByteArray(1, '\x03'), "AT_Audio_Get_HdmiRX_AudioFormat()", QString(), "3", "Read Audio Format...[fail]");
    oneCall("read sampling rate", [] { return seen(ops::readSamplingRate()); }, "AT_Audio_Get_HdmiRX_AudioSamplingRate",
            QByteArray(1, '\x04'), "AT_Audio_Get_HdmiRX_AudioSamplingRate()", QString(), "4",
            "Read Audio Sampling Rate...[fail]");
    oneCall("read RX gain", [] { return seen(ops::readRxGain()); }, "AT_Audio_Get_HdmiDPRX_VolumeGain",
            bytesOf<std::int16_t>(-12), "AT_Audio_Get_HdmiDPRX_VolumeGain()", QString(), "-12",
            "Read HDMI RX gain...[fail]");
    oneCall("set RX gain", [] { return seen(ops::setRxGain(-72)); }, QString(), QByteArray(),
            "AT_Audio_Set_HdmiDPRX_VolumeGain(-72)", QString(), QString(), "Set HDMI RX gain...[fail]");
    oneCall("read headphone gain", [] { return seen(ops::readHpOutGain()); }, "AT_Audio_Get_HPOUTgain",
            bytesOf<std::int16_t>(-7), "AT_Audio_Get_HPOUTgain()", QString(), "-7", "Get HPOut gain...[fail]");
    oneCall("set headphone gain", [] { return seen(ops::setHpOutGain(-50)); }, QString(), QByteArray(),
            "AT_Audio_Set_HPOUTgain(-50)", QString(), QString(), "Audio Set HPOut gain...[fail]");
    oneCall("read DAC mute", [] { return seen(ops::readDacMute()); }, "AT_Audio_Get_DACHP_Mute", QByteArray(1, '\x01'),
            "AT_Audio_Get_DACHP_Mute()", QString(), "1", "Read DAC mute...[fail]");
    oneCall("set DAC mute", [] { return seen(ops::setDacMute(true)); }, QString(), QByteArray(),
            "AT_Audio_Set_DACHP_Mute(1)", QString(), QString(), "Set DAC mute...[fail]");

    // ---- GPIO and I2C
    oneCall("read GPIO", [] { return seen(ops::readGpio(1, 7)); }, "AT_GPIO_Get_Param", QByteArray(1, '\x05'),
            "AT_GPIO_Get_Param(1,7,0)", "Read GPIO7 [done]", "5", "Read GPIO Error");
    oneCall("write GPIO", [] { return seen(ops::writeGpio(0, 13, 0xA5)); }, QString(), QByteArray(),
            "AT_GPIO_Set_Param(0,13,165)", "Write GPIO13 [done]", QString(), "Write GPIO Error");
    oneCall("read I2C register", [] { return seen(ops::readI2c(0x1A, QByteArray::fromHex("0102"), 3)); },
            "AT_System_Get_ExternalMCU_cmd", QByteArray::fromHex("CC5AA5"),
            QStringLiteral("AT_System_Get_ExternalMCU_cmd(%1,26,2,[01 02],3)").arg(firmware::kChannelBus), QString(),
            "[CC 5A A5]", "I2C Error");
    oneCall("write I2C register", [] { return seen(ops::writeI2c(0x1A, QByteArray::fromHex("01C3"))); }, QString(),
            QByteArray(), QStringLiteral("AT_System_Send_ExternalMCU_cmd(%1,26,2,[01 C3])").arg(firmware::kChannelBus),
            "I2C Write Done", QString(), "I2C Error");
}

void TestOperations::calls_data() { table(); }

void TestOperations::calls()
{
    QFETCH(Run, run);
    QFETCH(QString, outputOp);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, calls);
    QFETCH(QString, doneText);
    QFETCH(QString, doneValue);

    FakeSdk fake;
    SdkScope scope(&fake);
    if (!outputOp.isEmpty())
        fake.setOutput(outputOp, output);
    const Seen result = run();
    QCOMPARE(fake.callTexts(), calls);
    QCOMPARE(result.status, ops::Status::Done);
    QCOMPARE(result.text, doneText);
    QCOMPARE(result.value, doneValue);
}

void TestOperations::failsWhenTheSdkRefuses_data() { table(); }

void TestOperations::failsWhenTheSdkRefuses()
{
    QFETCH(Run, run);
    QFETCH(QString, outputOp);
    QFETCH(QByteArray, output);
    QFETCH(QString, failingOp);
    QFETCH(int, failResult);
    QFETCH(QStringList, failCalls);
    QFETCH(QString, failText);

    FakeSdk fake;
    SdkScope scope(&fake);
    if (!outputOp.isEmpty())
        fake.setOutput(outputOp, output);
    fake.alwaysReturn(failingOp, failResult);
    const Seen result = run();
    QCOMPARE(fake.callTexts(), failCalls);
    QCOMPARE(result.status, ops::Status::Refused);
    QCOMPARE(result.text, failText);
    QCOMPARE(result.value, QString());
}

void TestOperations::refusedInputSendsNothing_data()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<QString>("text");

    QTest::newRow("unreadable EDID table")
        << Run([] { return seen(ops::flashEdidTableUnreadable()); }) << "Write flash EDID table...[fail]";
    QTest::newRow("I2C address out of range") << Run([] { return seen(ops::i2cAddressRefused()); })
                                              << "Error Address...[Fail]";
    QTest::newRow("serial number too long")
        << Run([] { return seen(ops::setSerialNumber(QStringLiteral("SN-0123456789ABCD"))); })
        << "Set Serial Number...[fail]";
    QTest::newRow("serial number not ASCII")
        << Run([] { return seen(ops::setSerialNumber(QString::fromUtf8("SN-\u00e9"))); }) << "Set Serial Number...[fail]";
}

void TestOperations::refusedInputSendsNothing()
{
    QFETCH(Run, run);
    QFETCH(QString, text);

    FakeSdk fake;
    SdkScope scope(&fake);
    const Seen result = run();
    QCOMPARE(fake.callTexts(), QStringList());
    QCOMPARE(result.status, ops::Status::NotSent);
    QCOMPARE(result.text, text);
}

QTEST_GUILESS_MAIN(TestOperations)
#include "test_operations.moc"
