// A recording fake of the device SDK: scripted results and outputs, and the
// log of every call with its arguments, so a test can assert exact call
// sequences. Safe to call from a worker thread.
#pragma once

#include "core/device/sdk.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstring>
#include <functional>
#include <mutex>

class FakeSdk : public device::Sdk {
public:
    struct Call {
        QString name;
        QString text; // name(args), integers in decimal, byte buffers as [0A FF]
    };

    // --- scripting -----------------------------------------------------
    // The next call of `op` returns `result` (queued, first in first out).
    void willReturn(const QString &op, int result);
    // Every call of `op` returns `result` once its queue is empty (default 0;
    // for the two string-length calls the default is the output's length).
    void alwaysReturn(const QString &op, int result);
    // Bytes a getter copies into its output (up to the output's size).
    void setOutput(const QString &op, const QByteArray &bytes);
    template <typename T> void setOutputValue(const QString &op, T value)
    {
        QByteArray bytes(int(sizeof(T)), '\0');
        std::memcpy(bytes.data(), &value, sizeof(T));
        setOutput(op, bytes);
    }

    // Hooks for the channel and the burn; when set they replace the scripted
    // behaviour of that operation (the call is still logged).
    std::function<int(unsigned char addr, const QByteArray &wbuf, int rlen, unsigned char *rbuf)> onChannelRead;
    std::function<int(unsigned char addr, const QByteArray &buf)> onChannelWrite;
    std::function<int(const char *path, CaptureBurnProgress progress)> onBurn;

    // --- inspection ----------------------------------------------------
    QList<Call> calls() const;
    QStringList callNames() const;
    QStringList callTexts() const;
    int count(const QString &op) const;
    void clearCalls();

#define UVCCAP_FAKE_OVERRIDE(name, params, args) int name params override;
    UVCCAP_SDK_OPERATIONS(UVCCAP_FAKE_OVERRIDE)
#undef UVCCAP_FAKE_OVERRIDE

private:
    void log(const QString &name, const QString &text);
    int record(const QString &name, const QString &text);
    int resultFor(const QString &name, int fallback = 0);
    QByteArray output(const QString &name) const;
    void copyOut(const QString &name, void *dest, int size) const;

    mutable std::mutex m_mutex;
    QList<Call> m_calls;
    QHash<QString, QList<int>> m_queued;
    QHash<QString, int> m_always;
    QHash<QString, QByteArray> m_outputs;
};

// Formats a byte buffer as the call log does: [0A FF].
QString fakeBytes(const unsigned char *data, int length);
QString fakeBytes(const QByteArray &bytes);
