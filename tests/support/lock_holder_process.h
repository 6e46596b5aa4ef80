// A run of lock_holder, the helper beside the suites that takes the device
// lock in a process of its own, so a suite can meet a lock someone else holds.
#pragma once

#include "core/device/models.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Its answer is "locked", "busy <holder>" or "failed <why>"; then it holds
// the lock until release() or kill(). Its stderr is kept for errors().
class LockHolderProcess {
public:
    // `env` is its environment (another session's XDG_RUNTIME_DIR, another
    // lock folder); a non-empty `runAs` is the command it is started under
    // (setpriv as another user).
    LockHolderProcess(quint32 vendorId, quint32 productId,
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                      const QStringList &runAs = QStringList())
    {
        m_process.setProcessEnvironment(env);
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/lock_holder");
        const QStringList ids{device::idText(vendorId), device::idText(productId)};
        if (runAs.isEmpty())
            m_process.start(program, ids);
        else
            m_process.start(runAs.first(), runAs.mid(1) + QStringList{program} + ids);
        if (m_process.waitForStarted(30000))
            m_pid = m_process.processId();
    }
    ~LockHolderProcess() { release(); }
    LockHolderProcess(const LockHolderProcess &) = delete;
    LockHolderProcess &operator=(const LockHolderProcess &) = delete;

    // Empty when there is none within `timeoutMs`.
    QString answer(int timeoutMs = 30000)
    {
        if (m_answer.isNull()) {
            while (!m_process.canReadLine() && m_process.waitForReadyRead(timeoutMs)) {
            }
            m_answer = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        }
        return m_answer;
    }
    qint64 pid() const { return m_pid; }
    // What it said on stderr so far (the lock's notes in uvccap.lock).
    QString errors()
    {
        m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_errors;
    }

    // Closes its input: it exits the ordinary way.
    void release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        m_process.waitForFinished(30000);
    }
    // SIGKILL: it leaves its lock file behind.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }

private:
    QProcess m_process;
    qint64 m_pid = 0;
    QString m_answer;
    QString m_errors;
};
