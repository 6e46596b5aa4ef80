// The supervisor's PIN as a plan keeps it: PBKDF2-HMAC-SHA-256 against the
// published test vectors, a PIN made and matched, the plan's "supervisor"
// read back or refused, and a scan label given by language.
#include "core/station/plan.h"
#include "core/station/supervisor.h"

#include <QJsonDocument>
#include <QtTest>

// Checks the supervisor PIN from the key derivation up to a parsed station plan. The derivation is
// compared with fixed keys first; a PIN is then hashed, matched and taken through its JSON form
// and back. The same JSON is laid over a minimal plan, whole or with one field spoiled, and the
// plan reader must either give back a PIN that still matches or report one problem. Scan labels go
// through the same plan rows, since they are read and refused the same way. The tests share no
// state, so they can run in any order.
class TestSupervisor : public QObject {
    Q_OBJECT

private slots:
    void pbkdf2MatchesTheVectors_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("iterations");
        QTest::addColumn<int>("length");
        // Lowercase hex, as toHex() writes it; the lengths in the column before count raw bytes,
        // so 32 means 64 digits here.
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("1 iteration") << QByteArray("password") << QByteArray("salt") << 1 << 32
                                     << QByteArray("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
        QTest::newRow("2 iterations") << QByteArray("password") << QByteArray("salt") << 2 << 32
                                      << QByteArray("ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
        QTest::newRow("4096 iterations") << QByteArray("password") << QByteArray("salt") << 4096 << 32
                                         << QByteArray("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
        // SHA-256 gives 32 bytes, so a 40-byte key needs a second block, of which the first 8
        // bytes are kept. The rows above never get past the first block.
        QTest::newRow("two blocks") << QByteArray("passwordPASSWORDpassword")
                                    << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt") << 4096 << 40
                                    << QByteArray("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
    }
    void pbkdf2MatchesTheVectors()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, iterations);
        QFETCH(int, length);
        QFETCH(QByteArray, key);
        QCOMPARE(station::pbkdf2Sha256(password, salt, iterations, length).toHex(), key);
    }

    void pinMadeAndMatched()
    {
        const station::SupervisorPin pin = station::makeSupervisorPin(QStringLiteral("4711"));
        QVERIFY(station::supervisorPinMatches(pin, QStringLiteral("4711")));
        QVERIFY(!station::supervisorPinMatches(pin, QStringLiteral("4712")));
        QVERIFY(!station::supervisorPinMatches(pin, QString()));
        // Salted: the same PIN twice is two hashes.
        QVERIFY(station::makeSupervisorPin(QStringLiteral("4711")).hash != pin.hash);
        // The PIN read back must match the typed PIN, not just parse: that holds only if
        // everything the match needs survives the JSON.
        QString why;
        const std::optional<station::SupervisorPin> back =
            station::supervisorPinFromJson(station::supervisorPinJson(pin), &why);
        QVERIFY2(back, qPrintable(why));
        QVERIFY(station::supervisorPinMatches(*back, QStringLiteral("4711")));
        // Too short at three digits, too long at thirteen, a letter among the digits, and nothing
        // typed. A non-empty text from supervisorPinProblem means the PIN is refused.
        for (const QString &bad : {QStringLiteral("123"), QStringLiteral("1234567890123"), QStringLiteral("12a4"), QString()})
            QVERIFY2(!station::supervisorPinProblem(bad).isEmpty(), qPrintable(bad));
    }

    // A plan's "supervisor" is read back, or refused as a plan problem
    // naming its key; a scan's label may be a text or texts by language.
    void planKeys_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("problem"); // empty: a good plan
        // The PIN 2468 is tied to planKeys(), which matches the plan read back against the same
        // digits; change both together.
        const QJsonObject good = station::supervisorPinJson(station::makeSupervisorPin(QStringLiteral("2468")));
        // Each spoiled copy differs from the good hash in one field, so a refusal can only come
        // from that field. Inserting into the copy leaves the good object as it was.
        QJsonObject weak = good;
        weak.insert("iterations", 10);
        QJsonObject other = good;
        other.insert("algorithm", "md5");
        QTest::newRow("a PIN's hash") << QJsonObject{{"supervisor", good}} << QString();
        QTest::newRow("too few iterations") << QJsonObject{{"supervisor", weak}} << QStringLiteral("\"supervisor\" must be");
        QTest::newRow("another algorithm") << QJsonObject{{"supervisor", other}} << QStringLiteral("\"supervisor\" must be");
        QTest::newRow("a PIN in the clear") << QJsonObject{{"supervisor", "2468"}} << QStringLiteral("\"supervisor\" must be");
        QTest::newRow("labels by language")
            << QJsonObject{{"scan", QJsonObject{{"label", QJsonObject{{"en", "Board ID"}, {"zh_CN", "板号"}}}, {"pattern", "^B"}}}}
            << QString();
        // A blank text in one language is enough to refuse the label, even though the English one
        // is good.
        QTest::newRow("a label of no language empty")
            << QJsonObject{{"scan", QJsonObject{{"label", QJsonObject{{"en", "Board ID"}, {"zh_CN", " "}}}, {"pattern", "^B"}}}}
            << QStringLiteral("\"scan\" must have a \"label\"");
    }
    void planKeys()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, problem);
        // The least a plan needs, so that the changes laid over it are the only possible source of
        // a problem.
        QJsonObject plan{{"model", "LX-40"}, {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}}}, {"log", "r.jsonl"}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            plan.insert(it.key(), it.value());
        const station::PlanReading reading = station::parseStationPlan(QJsonDocument(plan).toJson(), QStringLiteral("/line"));
        if (problem.isEmpty()) {
            QVERIFY2(reading.problems.isEmpty(), qPrintable(reading.problemTexts().join('\n')));
        } else {
            // Exactly one problem: a bad value must not set off further complaints. Only the start
            // of the text is compared, so the wording after it is free to change.
            QCOMPARE(reading.problems.size(), 1);
            QVERIFY2(reading.problems[0].text.startsWith(problem), qPrintable(reading.problems[0].text));
            // A refused plan ends here, because the checks below read the supervisor and scan
            // values that only a good plan is sure to hold.
            return;
        }
        if (changes.contains("supervisor"))
            QVERIFY(reading.plan.supervisor && station::supervisorPinMatches(*reading.plan.supervisor, QStringLiteral("2468")));
        if (changes.contains("scan")) {
            // The plain label is the English text, and labelFor falls back to it for a language
            // the plan does not give, such as de_DE.
            QCOMPARE(reading.plan.scan->label, QStringLiteral("Board ID"));
            QCOMPARE(reading.plan.scan->labelFor(QStringLiteral("zh_CN")), QStringLiteral("板号"));
            QCOMPARE(reading.plan.scan->labelFor(QStringLiteral("de_DE")), QStringLiteral("Board ID"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSupervisor)
#include "test_supervisor.moc"
