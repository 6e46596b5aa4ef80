// Each kind of failure the core reports and the exit status uvccap gives it:
// what the user must mend before anything can run is usage (2), what failed
// on the way is a failure (1). Scripts on a line decide by these.
#include "cli/output.h"

#include <QtTest>

using station::FailureKind;

// Checks cli::exitCodeFor against a table in which each row pairs one FailureKind with the exit
// status expected for it. The data slot fills the table, and Qt Test then runs the test slot once
// per row. A kind without a row here is not checked, so a new kind needs a row of its own.
// Declaring the metatype lets the enum be stored as a column of test data.
Q_DECLARE_METATYPE(FailureKind)

class TestExitCodes : public QObject {
    Q_OBJECT

private slots:
    void eachKindHasItsCode_data()
    {
        QTest::addColumn<FailureKind>("kind");
        QTest::addColumn<int>("code");
        // Plain int copies: Qt Test wants a value of exactly the column's type, and an enumerator
        // streamed as it is would not be an int.
        const int usage = cli::ExitUsage, failed = cli::ExitFailed;
        QTest::newRow("none") << FailureKind::None << int(cli::ExitDone);
        QTest::newRow("store text invalid") << FailureKind::StoreTextInvalid << usage;
        QTest::newRow("store missing") << FailureKind::StoreMissing << usage;
        QTest::newRow("no schema") << FailureKind::StoreNoSchema << usage;
        QTest::newRow("wrong version") << FailureKind::StoreWrongVersion << usage;
        QTest::newRow("wrong role") << FailureKind::StoreWrongRole << usage;
        QTest::newRow("exposed") << FailureKind::StoreExposed << usage;
        QTest::newRow("scan refused") << FailureKind::ScanRefused << usage;
        QTest::newRow("serial format differs") << FailureKind::SerialFormatDiffers << usage;
        QTest::newRow("no driver") << FailureKind::StoreNoDriver << failed;
        QTest::newRow("unreachable") << FailureKind::StoreUnreachable << failed;
        QTest::newRow("refused") << FailureKind::StoreRefused << failed;
        QTest::newRow("busy") << FailureKind::StoreBusy << failed;
        QTest::newRow("statement failed") << FailureKind::StoreFailed << failed;
        QTest::newRow("commit unknown") << FailureKind::StoreCommitUnknown << failed;
        QTest::newRow("serials exhausted") << FailureKind::SerialsExhausted << failed;
        QTest::newRow("no key left") << FailureKind::NoKeyLeft << failed;
        QTest::newRow("key unusable") << FailureKind::KeyUnusable << failed;
        QTest::newRow("record failed") << FailureKind::RecordFailed << failed;
        // A key that was named but not found is usage, while NoKeyLeft above is a failure.
        QTest::newRow("key not found") << FailureKind::KeyNotFound << usage;
        QTest::newRow("key in the wrong state") << FailureKind::KeyWrongState << usage;
        QTest::newRow("no such unit") << FailureKind::UnitNotFound << usage;
        QTest::newRow("counter not locked") << FailureKind::CounterNotLocked << usage;
        // The one row that expects ExitBusy; StoreBusy, for all its name, expects ExitFailed.
        QTest::newRow("counter lock in use") << FailureKind::CounterLockInUse << int(cli::ExitBusy);
        QTest::newRow("not prepared") << FailureKind::NotPrepared << failed;
    }
    void eachKindHasItsCode()
    {
        // Fetched by name and type, so both must match the columns added in the data slot.
        QFETCH(FailureKind, kind);
        QFETCH(int, code);
        QCOMPARE(cli::exitCodeFor(kind), code);
    }
};

QTEST_GUILESS_MAIN(TestExitCodes)
#include "test_exit_codes.moc"
