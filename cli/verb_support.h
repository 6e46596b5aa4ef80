// What the device commands share: their results, the parsing of their
// arguments, the files they read, and the device session each one opens.
#pragma once

#include "cli/commands.h"

#include "core/device/operation.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace cli {

Result done();
Result failure(int code, const QString &error);

// ---- Parsing arguments ------------------------------------------------------

std::optional<int> decimalArgument(const QString &text, int min, int max);
// A hex field as the Debug page takes it, but strictly: 1 to 8 hex digits,
// an optional "0x" before them. The digits themselves, without the prefix.
std::optional<QString> hexArgument(const QString &text);
std::optional<bool> onOffArgument(const QString &text);
Result badArgument(const QString &what, const QString &text);

// A whole file read for the updates: missing, unreadable, empty and
// oversized files are bad input, found before anything reaches the device.
struct FileBytes {
    bool ok = false;
    QByteArray bytes;
    QString error;
};

// Reads at most `maxBytes` + 1 bytes, so that a file or a stream beyond the
// limit is refused without being held in memory (or read to its end).
FileBytes readWholeFile(const QString &path, qint64 maxBytes);

// A file the SDK opens by its path: it must be a readable, non-empty file.
QString checkPathFile(const QString &path);

// The names the device's values are shown by, in `info` and the commands
// that read or set them.
QString inputSourceName(unsigned char source);
QString edidModeName(int mode);

// ---- The device session -----------------------------------------------------

// Holds the device's lock for the whole run and keeps the port open from a
// successful connect until the run ends (closePort, then uninitialize).
class Session {
public:
    explicit Session(Context &context) : m_context(context) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Result open();

private:
    Context &m_context;
    bool m_open = false;
};

#define UVCCAP_OPEN_SESSION(context)                                                                                  \
    Session session(context);                                                                                          \
    if (Result opened = session.open(); opened.code != ExitDone)                                                       \
        return opened;

// A device operation's result in the human and JSON outputs: the window's text
// for it, exit 1 when the device refused.
Result deviceOutcome(Context &c, bool ok, const QString &doneText, const QString &failText);
Result deviceOutcome(Context &c, const ops::Outcome &outcome);

// ---- The verbs, by group (one file each) -----------------------------------

// info_commands.cpp
Result runInfo(Context &c);
// mcu_commands.cpp
Result runMcuUpdate(Context &c);
Result runCaptureBurn(Context &c);
// edid_commands.cpp
Result runEdidGet(Context &c);
Result runEdidSet(Context &c);
Result runEdidMode(Context &c);
Result runEdidDefault(Context &c);
// i2c_gpio_commands.cpp
Result runI2cRead(Context &c);
Result runI2cWrite(Context &c);
Result runGpioGet(Context &c);
Result runGpioSet(Context &c);
// video_audio_commands.cpp
Result runVideoInput(Context &c);
Result runVideoHpd(Context &c);
Result runHdcpTx(Context &c);
Result runAudioRxGain(Context &c);
Result runAudioHpGain(Context &c);
Result runAudioMute(Context &c);
// identity_commands.cpp
Result runSerial(Context &c);
Result runHdcpKey(Context &c);
Result runReboot(Context &c);
Result runRestore(Context &c);

} // namespace cli
