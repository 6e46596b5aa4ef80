// The environment of a uvccap or uvccap-sim process in the end-to-end suites:
// a simulated unit of the test's own (its state file in `root`), a runtime
// folder of its own for the device lock (`root`/run), and the latencies asked for.
#pragma once

#include <QDir>
#include <QProcessEnvironment>
#include <QString>

inline QProcessEnvironment unitEnvironment(const QString &root, const QString &latency)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("UVCCAP_SIM_STATE"), QDir(root).filePath(QStringLiteral("sim.state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(root).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), latency);
    return env;
}
