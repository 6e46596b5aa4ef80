// A line of station processes on one store: N `uvccap station --loop --units
// K PLAN` processes, each its own PC (its own UVCCAP_SIM_STATE,
// XDG_RUNTIME_DIR and UVCCAP_LOCK_DIR, so its own simulated unit and device
// lock), each fed unit after unit the way an operator does it: when the
// station prints "Unit n: ..." the unit is removed (`uvccap-sim remove` in
// that station's environment), and once the station says "Waiting for the
// next unit" a new one is presented (`uvccap-sim new-unit`). Optionally a
// seeded random SIGKILL of a station, which is then started again on the
// same PC with the units still owed (its unit stays on the fixture: the
// restarted station retests it), and a hook called between units (a server
// restart). The caller gives the plan, the store's environment and the
// judging; the runner only drives and reports what each station printed.
//
//     lineruns::LineOptions o;
//     o.plan = planPath; o.stations = 8; o.unitsPerStation = 25; o.seed = 7; o.killProbability = 0.05;
//     o.environment.insert("UVCCAP_TEST_POSTGRES_URI", pg.uri());
//     const lineruns::LineResult r = lineruns::runLine(o, QDir(tmp.path()));
//     QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
//
// A QCoreApplication must exist; uvccap and uvccap-sim are found beside the
// running program (build/bin).
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

namespace lineruns {

struct LineOptions {
    QString plan;                      // the station plan every station runs
    int stations = 3;                  // processes, each its own PC
    int unitsPerStation = 5;           // --units of each
    QStringList extraArguments;        // more station options (before the plan)
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(); // the store's, for every station
    quint32 seed = 1;                  // chooses the kills
    double killProbability = 0;        // after each unit's line, the chance that the station is SIGKILLed at once
    int maxKillsPerStation = 3;
    int timeoutMs = 600000;            // the whole line
    // Called after every `units` units the line finished (0: never), with
    // the stations running: e.g. a database server restart.
    int hookEveryUnits = 0;
    std::function<void()> hook;
    // A station that ends with an exit other than 0 while it still owes
    // units is started again (as an operator would), at most this many times
    // each; 0: such an exit is the line's error.
    int maxRestartsPerStation = 0;
    // `uvccap-sim show` of every unit as it leaves the fixture (and of the
    // last one on it), kept in StationRun::unitsShown: a unit's own serial
    // number and burnt keys, which the next unit's state replaces.
    bool showEachUnit = false;
};

struct StationRun {
    QString folder;       // the station's own folder: sim.state, runtime/, run-<n>.out/.err
    QStringList unitLines; // every "Unit n: ..." line it printed, over all its runs
    int kills = 0;
    int restarts = 0;       // started again after an exit other than 0
    // Units that failed because the store went away: not set aside, the
    // station started again retests them (one more line, the same unit).
    int storeRetests = 0;
    QStringList unitsShown; // with showEachUnit: `uvccap-sim show` of each unit it had
    int lastExitCode = -1; // of its last run
    QString out;           // stdout of all its runs
    QString err;           // stderr of all its runs
};

struct LineResult {
    std::vector<StationRun> stations;
    int unitLines = 0;
    QString error; // empty when every station ran its units and ended with exit 0
};

namespace detail {

inline QString binary(const QString &name) { return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name; }

struct Station {
    StationRun run;
    QProcessEnvironment env;
    std::unique_ptr<QProcess> process;
    QString outBuffer, errBuffer;
    int unitsDone = 0;      // units ended by a line this process saw, over all runs
    int waitsSeen = 0;      // "Waiting for the next unit" of the current run
    int waitsWanted = 0;    // the wait after which a new unit goes on (0: none pending)
    bool finished = false;
};

inline bool sim(const Station &s, const QStringList &args, QString *why, QString *out = nullptr)
{
    QProcess p;
    p.setProcessEnvironment(s.env);
    p.start(binary(QStringLiteral("uvccap-sim")), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("uvccap-sim %1 for %2: %3").arg(args.join(QLatin1Char(' ')), s.run.folder,
                                                             QString::fromUtf8(p.readAllStandardError()));
        return false;
    }
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    return true;
}

inline bool showUnit(Station &s, QString *why)
{
    QString shown;
    if (!sim(s, {QStringLiteral("show")}, why, &shown))
        return false;
    s.run.unitsShown << shown;
    return true;
}

inline void startStation(Station &s, const LineOptions &o)
{
    const int owed = o.unitsPerStation - s.unitsDone;
    s.process = std::make_unique<QProcess>();
    s.process->setProcessEnvironment(s.env);
    s.process->start(binary(QStringLiteral("uvccap")),
                     QStringList{QStringLiteral("station"), QStringLiteral("--loop"), QStringLiteral("--units"),
                                 QString::number(owed)} +
                         o.extraArguments + QStringList{o.plan});
    s.process->waitForStarted(10000);
    s.waitsSeen = 0;
    s.waitsWanted = 0;
}

} // namespace detail

inline LineResult runLine(const LineOptions &o, const QDir &root)
{
    using detail::Station;
    LineResult result;
    QRandomGenerator random(o.seed);
    std::vector<Station> line(static_cast<std::size_t>(o.stations));
    for (int i = 0; i < o.stations; ++i) {
        Station &s = line[static_cast<std::size_t>(i)];
        s.run.folder = root.filePath(QStringLiteral("station-%1").arg(i + 1));
        QDir().mkpath(s.run.folder + QStringLiteral("/runtime"));
        s.env = o.environment;
        s.env.insert(QStringLiteral("UVCCAP_SIM_STATE"), s.run.folder + QStringLiteral("/sim.state"));
        s.env.insert(QStringLiteral("XDG_RUNTIME_DIR"), s.run.folder + QStringLiteral("/runtime"));
        s.env.insert(QStringLiteral("UVCCAP_LOCK_DIR"), s.run.folder + QStringLiteral("/runtime"));
        s.env.insert(QStringLiteral("UVCCAP_SIM_LATENCY"), QStringLiteral("zero"));
        QString why;
        if (!detail::sim(s, {QStringLiteral("reset")}, &why) ||
            !detail::sim(s, {QStringLiteral("latency"), QStringLiteral("zero")}, &why)) {
            result.error = why;
            return result;
        }
        detail::startStation(s, o);
    }

    static const QRegularExpression unitLine(QStringLiteral("^Unit \\d+: "));
    static const QRegularExpression storeDownLine(QStringLiteral("^Unit \\d+: FAIL at \\w+: .*\\bthe store\\b"));
    QElapsedTimer clock;
    clock.start();
    int sinceHook = 0;
    while (result.error.isEmpty()) {
        bool allDone = true;
        for (Station &s : line) {
            if (s.finished)
                continue;
            allDone = false;
            QProcess &p = *s.process;
            // Ended before this round's reads: all it printed is read below.
            const bool ended = p.state() == QProcess::NotRunning;
            p.waitForReadyRead(5);
            s.errBuffer += QString::fromUtf8(p.readAllStandardError());
            s.outBuffer += QString::fromUtf8(p.readAllStandardOutput());
            // Whole lines only.
            int nl;
            while ((nl = s.errBuffer.indexOf(QLatin1Char('\n'))) >= 0) {
                const QString l = s.errBuffer.left(nl);
                s.errBuffer.remove(0, nl + 1);
                s.run.err += l + QLatin1Char('\n');
                if (l.contains(QStringLiteral("Waiting for the next unit")))
                    ++s.waitsSeen;
            }
            bool killed = false;
            while ((nl = s.outBuffer.indexOf(QLatin1Char('\n'))) >= 0) {
                const QString l = s.outBuffer.left(nl);
                s.outBuffer.remove(0, nl + 1);
                s.run.out += l + QLatin1Char('\n');
                if (!unitLine.match(l).hasMatch())
                    continue;
                s.run.unitLines << l;
                ++result.unitLines;
                // The station stops after it (exit 1): the unit stays on the
                // fixture for its next run, as an operator would leave it.
                if (o.maxRestartsPerStation > 0 && storeDownLine.match(l).hasMatch()) {
                    ++s.run.storeRetests;
                    continue;
                }
                ++s.unitsDone;
                ++sinceHook;
                if (s.unitsDone >= o.unitsPerStation)
                    continue; // the station ends by itself
                if (s.run.kills < o.maxKillsPerStation && random.generateDouble() < o.killProbability) {
                    p.kill();
                    p.waitForFinished(10000);
                    ++s.run.kills;
                    killed = true;
                    break;
                }
                QString why;
                if ((o.showEachUnit && !detail::showUnit(s, &why)) || !detail::sim(s, {QStringLiteral("remove")}, &why))
                    result.error = why;
                s.waitsWanted = s.waitsSeen + 1;
            }
            if (killed) {
                // The unit it worked on stays; the next run retests it, then
                // it is fed new units like the first run.
                s.outBuffer.clear();
                s.errBuffer.clear();
                detail::startStation(s, o);
                continue;
            }
            if (s.waitsWanted > 0 && s.waitsSeen >= s.waitsWanted) {
                s.waitsWanted = 0;
                QString why;
                if (!detail::sim(s, {QStringLiteral("new-unit")}, &why))
                    result.error = why;
            }
            if (ended) {
                s.run.out += s.outBuffer;
                s.run.err += s.errBuffer;
                s.outBuffer.clear();
                s.errBuffer.clear();
                s.run.lastExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
                if (s.run.lastExitCode != 0 && s.unitsDone < o.unitsPerStation &&
                    s.run.restarts < o.maxRestartsPerStation) {
                    ++s.run.restarts;
                    QString why;
                    // Its unit was taken away after its line: the next one goes on.
                    if (s.waitsWanted > 0 && !detail::sim(s, {QStringLiteral("new-unit")}, &why))
                        result.error = why;
                    detail::startStation(s, o);
                    continue;
                }
                s.finished = true;
                QString why;
                // The unit it ended on, unless already shown as it was taken away.
                if (o.showEachUnit && s.waitsWanted == 0 && !detail::showUnit(s, &why))
                    result.error = why;
                // With restarts, an exit after all its units is a unit that failed.
                if (s.run.lastExitCode != 0 && (o.maxRestartsPerStation == 0 || s.unitsDone < o.unitsPerStation) &&
                    result.error.isEmpty())
                    result.error = QStringLiteral("station %1 ended with exit %2 after %3 of %4 units:\n%5")
                                       .arg(s.run.folder)
                                       .arg(s.run.lastExitCode)
                                       .arg(s.unitsDone)
                                       .arg(o.unitsPerStation)
                                       .arg(s.run.err.right(2000));
            }
        }
        if (allDone)
            break;
        if (o.hook && o.hookEveryUnits > 0 && sinceHook >= o.hookEveryUnits) {
            sinceHook = 0;
            o.hook();
        }
        if (clock.elapsed() > o.timeoutMs)
            result.error = QStringLiteral("the line did not finish in %1 ms").arg(o.timeoutMs);
    }
    for (Station &s : line) {
        if (s.process && s.process->state() != QProcess::NotRunning) {
            s.process->kill();
            s.process->waitForFinished(10000);
        }
        result.stations.push_back(s.run);
    }
    return result;
}

} // namespace lineruns
