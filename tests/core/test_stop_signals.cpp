// The process's one handler of SIGINT and SIGTERM (core/process), in this
// process: a stop counted for the front end that polls for it, nothing done
// while the run prints its result, and a signal ignored at start left ignored.
// The texts, the exit codes and the end at once are uvccap's and are checked on
// the real program (tests/cli/test_guard_lock.cpp); the station view's close
// after the unit in tests/window/test_station_view.cpp.
#include "core/process/stop_signals.h"

#include <QtTest>

#include <csignal>

class TestStopSignals : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // As a background job of a script is started: SIGTERM ignored.
        std::signal(SIGTERM, SIG_IGN);
        process::catchStopSignals(process::Reaction::FinishFirst);
    }

    void stopsAreCountedAndTaken()
    {
        process::setReaction(process::Reaction::FinishFirst);
        process::resetStops();
        QCOMPARE(process::takeStops(), 0);
        std::raise(SIGINT);
        QCOMPARE(process::stopsReceived(), 1);
        process::setWriting(true); // a later one during a write is refused, and counted
        std::raise(SIGINT);
        process::setWriting(false);
        QCOMPARE(process::takeStops(), 2);
        QCOMPARE(process::takeStops(), 0);
        QCOMPARE(process::stopsReceived(), 0);
        // Which one asked last, for the exit code of a run it ends (SIGTERM
        // is ignored in this suite, as a background job's is: it changes nothing).
        std::raise(SIGINT);
        QCOMPARE(int(process::lastStop()), int(process::StopSignal::Interrupt));
        std::raise(SIGTERM);
        QCOMPARE(int(process::lastStop()), int(process::StopSignal::Interrupt));
        process::resetStops();
    }

    void installedOnceReactionChanged()
    {
        process::catchStopSignals(process::Reaction::Ignore);
        QCOMPARE(process::reaction(), process::Reaction::Ignore);
        std::raise(SIGINT); // the run prints its result: nothing happens
        process::catchStopSignals(process::Reaction::FinishFirst);
        QCOMPARE(process::reaction(), process::Reaction::FinishFirst);
        process::resetStops();
        std::raise(SIGINT);
        QCOMPARE(process::takeStops(), 1);
    }

    void ignoredAtStartStaysIgnored()
    {
        process::resetStops();
        std::raise(SIGTERM);
        QCOMPARE(process::stopsReceived(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStopSignals)
#include "test_stop_signals.moc"
