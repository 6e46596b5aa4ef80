// The database's own time for what a report ran: the statements the server
// logged, replayed in psql as the report ran them.
#pragma once

#include "bench/bench_process.h"
#include "tests/support/postgres_cluster.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

// The statements the server logged from `offset` on, each whole (one line),
// by the connection (the server process) that ran them, in order. The
// report reads on more than one connection at once, all in its first one's
// snapshot: the statements that export and take it are not kept (a replay
// has no such snapshot to take).
inline std::vector<QStringList> loggedStatements(const QString &log, qint64 offset)
{
    QFile file(log);
    std::vector<QStringList> sessions;
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return sessions;
    static const QRegularExpression line(QStringLiteral("\\[([0-9]+)\\] LOG:  duration: ([0-9.]+) ms  statement: (.*)$"));
    const bool verbose = qEnvironmentVariableIsSet("UVCCAP_BENCH_VERBOSE");
    std::vector<QString> pids;
    while (!file.atEnd()) {
        const QString text = QString::fromUtf8(file.readLine()).trimmed();
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch())
            continue;
        const QString statement = m.captured(3);
        if (statement.contains(QLatin1String("pg_export_snapshot()")) ||
            statement.startsWith(QLatin1String("SET TRANSACTION SNAPSHOT")))
            continue;
        const auto at = std::find(pids.begin(), pids.end(), m.captured(1));
        const size_t session = size_t(at - pids.begin());
        if (at == pids.end()) {
            pids.push_back(m.captured(1));
            sessions.emplace_back();
        }
        sessions[session] << statement;
        if (verbose)
            std::fprintf(stderr, "%10s ms  [%zu] %s\n", qPrintable(m.captured(2)), session,
                         qPrintable(statement.left(150)));
    }
    return sessions;
}

// The database's own time for `sessions`: each replayed in a psql session
// of its own, all at once as the report ran them; the longest session's sum
// of psql's \timing of each statement.
inline std::optional<double> psqlSeconds(const PostgresCluster &pg, const QString &database, const std::vector<QStringList> &sessions)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> replays;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const QString script = dir.filePath(QStringLiteral("replay-%1.sql").arg(i));
        if (!writeFile(script, timedScript(sessions[i])))
            return std::nullopt;
        auto psql = std::make_unique<QProcess>();
        psql->setProcessChannelMode(QProcess::MergedChannels);
        psql->start(QStringLiteral("psql"), psqlArguments(pg.host(), pg.port(), pg.user(), database, script));
        replays.push_back(std::move(psql));
    }
    double longest = 0;
    for (const std::unique_ptr<QProcess> &psql : replays) {
        if (!psql->waitForFinished(600000) || psql->exitStatus() != QProcess::NormalExit || psql->exitCode() != 0) {
            std::fprintf(stderr, "the replay failed:\n%s\n", psql->readAll().constData());
            return std::nullopt;
        }
        longest = std::max(longest, timedMs(psql->readAll()));
    }
    return longest / 1000.0;
}

