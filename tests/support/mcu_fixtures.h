// Fixtures of the MCU update suites: a scripted external MCU behind the
// recording fake, a sleep that only counts, and a log of what the message
// line showed.
#pragma once

#include "fake_sdk.h"

#include "core/firmware/channel.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// An external MCU behind the fake's channel hooks. Its application answers at
// 0x0D and its boot loader at 0x43; the loader echoes each packet's checksum
// and reports ready, unless a fault rule says otherwise, and starts the
// application once it has taken an end packet. Records every update packet.
// Safe to drive from a worker thread.
class ScriptedMcu {
public:
    // A fault rule matches the packets of one command by their ordinal among
    // that command's packets: `from` onwards, `times` of them (-1: all).
    struct Rule {
        int command = 0;
        int from = 0;
        int times = 0;
        bool matches(int packetCommand, int ordinal) const
        {
            return packetCommand == command && ordinal >= from && (times < 0 || ordinal < from + times);
        }
    };

    int appFamily = 0x32;    // register 0x00 at 0x0D; -1: the read fails
    int loaderFamily = 0x32; // register 0x00 at 0x43; -1: the read fails
    int appVersion = 0x10;   // register 0x02 at 0x0D
    bool resetWriteFails = false;
    bool bootModeWriteFails = false;
    bool readyAfterBootMode = true;
    // Whether an end packet the loader takes starts the application (at
    // 0x0D, with the loader's family) when it was silent before.
    bool endStartsApplication = true;
    QList<Rule> badEcho;  // the checksum register then reads the checksum XOR 0x80
    QList<Rule> notReady; // the ready flag then reads 0 until the next packet
    // Runs inside every channel transaction (the fake's hooks), on the caller's thread.
    std::function<void()> duringTransaction;

    explicit ScriptedMcu(FakeSdk &fake)
    {
        fake.onChannelRead = [this](unsigned char addr, const QByteArray &wbuf, int rlen, unsigned char *rbuf) {
            if (duringTransaction)
                duringTransaction();
            return read(addr, wbuf, rlen, rbuf);
        };
        fake.onChannelWrite = [this](unsigned char addr, const QByteArray &buf) {
            if (duringTransaction)
                duringTransaction();
            return write(addr, buf);
        };
    }

    // The update packets received, in order.
    QList<QByteArray> packets() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_packets;
    }
    // The packets' commands as letters: S start, A address, D data, E end.
    QString packetLetters() const
    {
        QString letters;
        for (const QByteArray &packet : packets())
            letters += QLatin1Char("SADE"[(uchar(packet.at(2)) - 0xA1) & 3]);
        return letters;
    }
    // The packets of one command, in order.
    QList<QByteArray> packetsOf(int command) const
    {
        QList<QByteArray> found;
        for (const QByteArray &packet : packets()) {
            if (uchar(packet.at(2)) == command)
                found << packet;
        }
        return found;
    }
    // Every register write that is not an update packet, as "0D:[08 01]".
    QStringList registerWrites() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_registerWrites;
    }

private:
    int read(unsigned char addr, const QByteArray &wbuf, int rlen, unsigned char *rbuf)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (wbuf.size() != 1 || rlen != 1)
            return 1;
        const int reg = uchar(wbuf.at(0));
        int value = -1;
        if (addr == firmware::kMcuAppAddress) {
            const int family = appFamily >= 0 ? appFamily : m_applicationStarted ? loaderFamily : -1;
            value = family < 0 ? -1 : reg == 0x00 ? family : reg == 0x02 ? appVersion : -1;
        } else if (addr == firmware::kMcuLoaderAddress) {
            if (reg == 0x00)
                value = loaderFamily;
            else if (reg == 0x01)
                value = m_ready ? 1 : 0;
            else if (reg == 0x02)
                value = m_echo;
        }
        if (value < 0)
            return 1;
        *rbuf = uchar(value);
        return 0;
    }

    int write(unsigned char addr, const QByteArray &buf)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (addr == firmware::kMcuLoaderAddress && buf.size() == 68 && buf.at(0) == 0) {
            m_packets << buf;
            const int command = uchar(buf.at(2));
            const int ordinal = m_ordinals[command & 3]++;
            const uchar checksum = uchar(buf.at(67));
            m_echo = matchesAny(badEcho, command, ordinal) ? uchar(checksum ^ 0x80) : checksum;
            m_ready = !matchesAny(notReady, command, ordinal);
            if (command == 0xA4 && m_echo == checksum && endStartsApplication)
                m_applicationStarted = true;
            return 0;
        }
        m_registerWrites << QStringLiteral("%1:").arg(addr, 2, 16, QLatin1Char('0')).toUpper() + fakeBytes(buf);
        if (addr == firmware::kMcuAppAddress && buf == QByteArray("\x08\x01", 2))
            return resetWriteFails ? 1 : 0;
        if (addr == firmware::kMcuLoaderAddress && buf == QByteArray("\x01\x01", 2)) {
            m_ready = readyAfterBootMode;
            return bootModeWriteFails ? 1 : 0;
        }
        return 0;
    }

    static bool matchesAny(const QList<Rule> &rules, int command, int ordinal)
    {
        for (const Rule &rule : rules) {
            if (rule.matches(command, ordinal))
                return true;
        }
        return false;
    }

    mutable std::mutex m_mutex;
    QList<QByteArray> m_packets;
    QStringList m_registerWrites;
    int m_ordinals[4] = {0, 0, 0, 0};
    uchar m_echo = 0x00;
    bool m_applicationStarted = false;
    bool m_ready = true;
};

// A sleep that sleeps not at all and remembers what it was asked for.
struct SleepLog {
    QList<int> pauses;
    firmware::SleepFunction function()
    {
        return [this](int milliseconds) { pauses << milliseconds; };
    }
    int total() const
    {
        int sum = 0;
        for (int pause : pauses)
            sum += pause;
        return sum;
    }
    int count(int milliseconds) const { return pauses.count(milliseconds); }
};

// Records each text the message line shows, in order, from its creation on. Every
// text of a worker arrives in an event of its own, so looking at the label
// before each event the application delivers misses none (a text that
// repeats the one shown before is no change and is not seen).
class MessageLog : public QObject {
public:
    explicit MessageLog(QLabel *label) : m_label(label), m_shown(label->text())
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~MessageLog() override { QCoreApplication::instance()->removeEventFilter(this); }

    QStringList texts()
    {
        look();
        return m_texts;
    }
    QString last() { return texts().value(m_texts.size() - 1); }

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        look();
        return false;
    }

private:
    void look()
    {
        if (m_label && m_label->text() != m_shown) {
            m_shown = m_label->text();
            m_texts << m_shown;
        }
    }

    QPointer<QLabel> m_label;
    QString m_shown;
    QStringList m_texts;
};

// Image bytes that neither a zeroed nor an erased flash can imitate.
inline QByteArray fixtureImage(int size, int seed = 0)
{
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(0x80 + (i + seed) % 0x7F);
    return image;
}

// `count` copies of `value` (Qt 5's lists have no such constructor).
inline QList<int> repeated(int count, int value)
{
    QList<int> list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}
inline QStringList repeated(int count, const QString &value)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}
