/*
 * Stands in for the device SDK: an operation writes its name and arguments to a log, takes its
 * result from what the test scripted, and on success copies scripted bytes into the caller's
 * buffer. Results, outputs and log entries are all keyed by the operation's name, so a test
 * scripts by that name before the code under test runs and reads the log afterwards. The channel
 * and burn operations hand over to a hook when one is set. One mutex guards the log and the
 * scripts; it is taken for one short step at a time, not for a whole operation.
 */
#include "fake_sdk.h"

#include <algorithm>

// Bytes 0x0A, 0xFF become "[0A FF]": two digits each, zero padded, so buffers compare as plain
// text. A length of 0 gives "[]".
QString fakeBytes(const unsigned char *data, int length)
{
    QStringList parts;
    for (int i = 0; i < length; ++i)
        parts << QStringLiteral("%1").arg(data[i], 2, 16, QLatin1Char('0')).toUpper();
    return QLatin1Char('[') + parts.join(QLatin1Char(' ')) + QLatin1Char(']');
}

QString fakeBytes(const QByteArray &bytes)
{
    return fakeBytes(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

void FakeSdk::willReturn(const QString &op, int result)
{
    // Results queue up per operation, so scripting one does not disturb the order of another.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued[op].append(result);
}

void FakeSdk::alwaysReturn(const QString &op, int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_always[op] = result;
}

void FakeSdk::setOutput(const QString &op, const QByteArray &bytes)
{
    // The bytes stay until replaced; unlike queued results, a call does not use them up.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputs[op] = bytes;
}

QList<FakeSdk::Call> FakeSdk::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

QStringList FakeSdk::callNames() const
{
    // No lock here: calls() takes the mutex, which is not recursive, and returns a copy, so the
    // loop runs over a snapshot while other threads may go on logging.
    QStringList names;
    for (const Call &call : calls())
        names << call.name;
    return names;
}

QStringList FakeSdk::callTexts() const
{
    QStringList texts;
    for (const Call &call : calls())
        texts << call.text;
    return texts;
}

int FakeSdk::count(const QString &op) const
{
    return callNames().count(op);
}

void FakeSdk::clearCalls()
{
    // Forgets the log only; queued results, standing results and outputs stay in force.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void FakeSdk::log(const QString &name, const QString &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.append({name, text});
}

int FakeSdk::record(const QString &name, const QString &text)
{
    // Logging comes first, so a call scripted to fail is in the log too. The lock is released
    // between the two steps, so with concurrent calls of one operation the log order need not
    // match the order in which results were taken.
    log(name, text);
    return resultFor(name);
}

// The queue goes first, then the standing result, then `fallback`. With 5 and 7 queued and -1
// standing, four calls return 5, 7, -1, -1.
int FakeSdk::resultFor(const QString &name, int fallback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<int> &queue = m_queued[name];
    if (!queue.isEmpty())
        return queue.takeFirst();
    return m_always.value(name, fallback);
}

QByteArray FakeSdk::output(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outputs.value(name);
}

void FakeSdk::copyOut(const QString &name, void *dest, int size) const
{
    // The shorter of the two lengths wins: 1 scripted byte for a 4-byte destination sets the first
    // byte and leaves the other three as the caller had them. With no output scripted, nothing is
    // written.
    const QByteArray bytes = output(name);
    std::memcpy(dest, bytes.constData(), size_t(std::min(size, int(bytes.size()))));
}

namespace {
QString callText(const char *name, std::initializer_list<QString> args)
{
    // Arguments are joined by a bare comma, so expected texts read "setDevice(1,2,3,4)", and
    // "openPort()" when there are none.
    return QString::fromLatin1(name) + QLatin1Char('(') + QStringList(args).join(QLatin1Char(',')) + QLatin1Char(')');
}
// Widening to long long makes an unsigned char print as a number (65, not A) and keeps large
// unsigned int values positive.
QString n(long long value) { return QString::number(value); }
} // namespace

// Turns the method's own identifier into its key, so a test must spell the operation exactly as
// the method is named.
#define OP(name) QStringLiteral(#name)

int FakeSdk::initialize() { return record(OP(initialize), callText("initialize", {})); }
int FakeSdk::setDevice(int a, int b, unsigned int vid, unsigned int pid)
{
    return record(OP(setDevice), callText("setDevice", {n(a), n(b), n(vid), n(pid)}));
}
int FakeSdk::openPort() { return record(OP(openPort), callText("openPort", {})); }
int FakeSdk::closePort() { return record(OP(closePort), callText("closePort", {})); }
int FakeSdk::uninitialize() { return record(OP(uninitialize), callText("uninitialize", {})); }

// The trailing underscore keeps the parameter from hiding the record() method called below.
int FakeSdk::AT_HdmiRX_GetRawTimingInfo(CaptureRawTiming *record_)
{
    const int result = record(OP(AT_HdmiRX_GetRawTimingInfo), callText("AT_HdmiRX_GetRawTimingInfo", {}));
    if (result == 0)
        copyOut(OP(AT_HdmiRX_GetRawTimingInfo), record_->bytes, int(sizeof record_->bytes));
    return result;
}

// Getters of one value: log, then fill the output on success.
#define FAKE_GETTER(name, type)                                                                    \
    int FakeSdk::name(type *value)                                                                 \
    {                                                                                              \
        const int result = record(OP(name), callText(#name, {}));                                 \
        if (result == 0)                                                                           \
            copyOut(OP(name), value, int(sizeof(type)));                                           \
        return result;                                                                             \
    }
// A nonzero result leaves the caller's value untouched. Bytes are copied in host order, so script
// with setOutputValue and the same type as listed here, such as int16_t for a gain.
FAKE_GETTER(AT_Get_Current_Input_Source, unsigned char)
FAKE_GETTER(AT_HdmiTX_Get_HPD_Status, int)
FAKE_GETTER(AT_UVC_Get_VideoFormat, unsigned char)
FAKE_GETTER(AT_Audio_Get_HdmiRX_AudioFormat, unsigned char)
FAKE_GETTER(AT_Audio_Get_HdmiRX_AudioSamplingRate, unsigned char)
FAKE_GETTER(AT_Audio_Get_HdmiDPRX_VolumeGain, int16_t)
FAKE_GETTER(AT_Audio_Get_HPOUTgain, int16_t)
FAKE_GETTER(AT_Audio_Get_DACHP_Mute, unsigned char)
FAKE_GETTER(AT_EDID_Get_EDID_mode, unsigned char)
FAKE_GETTER(AT_EDID_Flash_Get_Default_table, unsigned char)
#undef FAKE_GETTER

int FakeSdk::AT_UVC_Get_Output_Timing(uint32_t *timing)
{
    const int result = record(OP(AT_UVC_Get_Output_Timing), callText("AT_UVC_Get_Output_Timing", {}));
    // Room for three values, 12 bytes; scripting only 4 bytes would fill timing[0] alone.
    if (result == 0)
        copyOut(OP(AT_UVC_Get_Output_Timing), timing, 3 * int(sizeof(uint32_t)));
    return result;
}

int FakeSdk::AT_Get_RX_TX_HDCP_Version(unsigned char *versions)
{
    const int result = record(OP(AT_Get_RX_TX_HDCP_Version), callText("AT_Get_RX_TX_HDCP_Version", {}));
    if (result == 0)
        copyOut(OP(AT_Get_RX_TX_HDCP_Version), versions, 2);
    return result;
}

int FakeSdk::AT_Input_Source_Switch(unsigned char *source)
{
    // The source is passed by pointer but only read: its value is logged and not changed.
    return record(OP(AT_Input_Source_Switch), callText("AT_Input_Source_Switch", {n(*source)}));
}

// Setters of one integer.
#define FAKE_SETTER(name, type)                                                                    \
    int FakeSdk::name(type value) { return record(OP(name), callText(#name, {n(value)})); }
FAKE_SETTER(AT_HdmiRX_Set_HPD, int)
FAKE_SETTER(AT_Audio_Set_HdmiDPRX_VolumeGain, int)
FAKE_SETTER(AT_Audio_Set_DACHP_Mute, int)
FAKE_SETTER(AT_EDID_Set_EDID_mode, int)
FAKE_SETTER(AT_EDID_Flash_Set_Default_table, unsigned char)
FAKE_SETTER(AT_SetHDMI_HDCP_OnOff, int)
#undef FAKE_SETTER

int FakeSdk::AT_Audio_Set_HPOUTgain(int16_t *gain)
{
    return record(OP(AT_Audio_Set_HPOUTgain), callText("AT_Audio_Set_HPOUTgain", {n(*gain)}));
}

int FakeSdk::AT_EDID_Get_TX_table(int size, unsigned char *buf)
{
    const int result = record(OP(AT_EDID_Get_TX_table), callText("AT_EDID_Get_TX_table", {n(size)}));
    if (result == 0)
        copyOut(OP(AT_EDID_Get_TX_table), buf, size);
    return result;
}

int FakeSdk::AT_EDID_DDC_Get_RX_table(int size, unsigned char *buf)
{
    const int result = record(OP(AT_EDID_DDC_Get_RX_table), callText("AT_EDID_DDC_Get_RX_table", {n(size)}));
    if (result == 0)
        copyOut(OP(AT_EDID_DDC_Get_RX_table), buf, size);
    return result;
}

int FakeSdk::AT_EDID_Flash_Get_table(unsigned char slot, unsigned char *buf, int size)
{
    // The slot appears in the log but does not select the output: reads of different slots get the
    // same bytes until setOutput is called again.
    const int result =
        record(OP(AT_EDID_Flash_Get_table), callText("AT_EDID_Flash_Get_table", {n(slot), n(size)}));
    if (result == 0)
        copyOut(OP(AT_EDID_Flash_Get_table), buf, size);
    return result;
}

int FakeSdk::AT_EDID_Flash_Set_table(unsigned char slot, unsigned char *data, int length)
{
    return record(OP(AT_EDID_Flash_Set_table),
                  callText("AT_EDID_Flash_Set_table", {n(slot), fakeBytes(data, length), n(length)}));
}

int FakeSdk::AT_System_Get_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int wlen, unsigned char *wbuf,
                                           int rlen, unsigned char *rbuf)
{
    const QString text = callText("AT_System_Get_ExternalMCU_cmd",
                                  {n(bus), n(addr), n(wlen), fakeBytes(wbuf, wlen), n(rlen)});
    // Logged before the hook runs and with no lock held, so a hook may itself call calls() or
    // script further results.
    log(OP(AT_System_Get_ExternalMCU_cmd), text);
    // The hook's return value is final: queued results are not consumed and the scripted output is
    // not copied, so the hook must fill `rbuf` itself. It gets its own copy of the written bytes,
    // but not the bus.
    if (onChannelRead)
        return onChannelRead(addr, QByteArray(reinterpret_cast<const char *>(wbuf), wlen), rlen, rbuf);
    const int result = resultFor(OP(AT_System_Get_ExternalMCU_cmd));
    if (result == 0)
        copyOut(OP(AT_System_Get_ExternalMCU_cmd), rbuf, rlen);
    return result;
}

int FakeSdk::AT_System_Send_ExternalMCU_cmd(unsigned char bus, unsigned char addr, int len, unsigned char *buf)
{
    const QString text = callText("AT_System_Send_ExternalMCU_cmd", {n(bus), n(addr), n(len), fakeBytes(buf, len)});
    log(OP(AT_System_Send_ExternalMCU_cmd), text);
    // As for the read, a hook bypasses the queue, which keeps its entries.
    if (onChannelWrite)
        return onChannelWrite(addr, QByteArray(reinterpret_cast<const char *>(buf), len));
    return resultFor(OP(AT_System_Send_ExternalMCU_cmd));
}

int FakeSdk::burnToFlash(const char *utf8Path, CaptureBurnProgress progress)
{
    const QString text = callText("burnToFlash", {QString::fromUtf8(utf8Path)});
    log(OP(burnToFlash), text);
    // Without a hook `progress` is never called; a test that needs progress reports must set one.
    if (onBurn)
        return onBurn(utf8Path, progress);
    return resultFor(OP(burnToFlash));
}

int FakeSdk::AT_Get_Customer_Ver(char *buf)
{
    const int result = record(OP(AT_Get_Customer_Ver), callText("AT_Get_Customer_Ver", {}));
    if (result == 0) {
        const QByteArray text = output(OP(AT_Get_Customer_Ver));
        // No size is passed in, so `buf` must hold the whole scripted text plus one byte. With no
        // text scripted, just the zero byte is written.
        std::memcpy(buf, text.constData(), size_t(text.size()) + 1); // with its zero byte
    }
    return result;
}

int FakeSdk::AT_Get_UVC_Name(char *buf, int size, unsigned int *len)
{
    // `*len` is read for the log, so it must be set before the call; it is not updated afterwards.
    const int result = record(OP(AT_Get_UVC_Name), callText("AT_Get_UVC_Name", {n(size), n(*len)}));
    if (result == 0)
        copyOut(OP(AT_Get_UVC_Name), buf, size);
    return result;
}

int FakeSdk::AT_USB_Get_iManufacturer(char *buf, int size)
{
    log(OP(AT_USB_Get_iManufacturer), callText("AT_USB_Get_iManufacturer", {n(size)}));
    // The result here is a length, hence the fallback: with "abc" scripted and no result set, the
    // call returns 3. It stays 3 when `size` is 2, though only 2 bytes are copied.
    const int result = resultFor(OP(AT_USB_Get_iManufacturer), output(OP(AT_USB_Get_iManufacturer)).size());
    // Zero and above count as success, since the result is a length; only a negative one skips the
    // copy. No terminating zero is added.
    if (result >= 0)
        copyOut(OP(AT_USB_Get_iManufacturer), buf, size);
    return result;
}

int FakeSdk::AT_USB_Get_iProduct(char *buf, int size)
{
    log(OP(AT_USB_Get_iProduct), callText("AT_USB_Get_iProduct", {n(size)}));
    const int result = resultFor(OP(AT_USB_Get_iProduct), output(OP(AT_USB_Get_iProduct)).size());
    if (result >= 0)
        copyOut(OP(AT_USB_Get_iProduct), buf, size);
    return result;
}

int FakeSdk::AT_USB_Get_SerialNum(char *buf, int size, unsigned int *len)
{
    // Unlike the two string calls above, this returns a status, 0 for success, and not a length.
    const int result = record(OP(AT_USB_Get_SerialNum), callText("AT_USB_Get_SerialNum", {n(size), n(*len)}));
    if (result == 0)
        copyOut(OP(AT_USB_Get_SerialNum), buf, size);
    return result;
}

int FakeSdk::AT_USB_Set_SerialNum(const char *bytes, int count)
{
    // Logged as hex rather than text, so zero and unprintable bytes show up in the comparison.
    return record(OP(AT_USB_Set_SerialNum),
                  callText("AT_USB_Set_SerialNum",
                           {fakeBytes(reinterpret_cast<const unsigned char *>(bytes), count), n(count)}));
}

int FakeSdk::burnHDCP(const char *utf8Path)
{
    return record(OP(burnHDCP), callText("burnHDCP", {QString::fromUtf8(utf8Path)}));
}

int FakeSdk::AT_Set_System_Reboot() { return record(OP(AT_Set_System_Reboot), callText("AT_Set_System_Reboot", {})); }
int FakeSdk::AT_RestoreToDefault() { return record(OP(AT_RestoreToDefault), callText("AT_RestoreToDefault", {})); }

int FakeSdk::AT_GPIO_Get_Param(unsigned char group, unsigned char index, unsigned char *value)
{
    const int result =
        record(OP(AT_GPIO_Get_Param), callText("AT_GPIO_Get_Param", {n(group), n(index), n(*value)}));
    if (result == 0)
        copyOut(OP(AT_GPIO_Get_Param), value, 1);
    return result;
}

int FakeSdk::AT_GPIO_Set_Param(unsigned char group, unsigned char index, unsigned char value)
{
    return record(OP(AT_GPIO_Set_Param), callText("AT_GPIO_Set_Param", {n(group), n(index), n(value)}));
}
