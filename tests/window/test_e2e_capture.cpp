// End to end on the simulated device, through the real library binding: the
// identity reads of a connect, a capture firmware burn and the reconnect that
// shows its version, and the maintenance slots.
#include "capture_support.h"

#include "core/firmware/progress.h"
#include "simulator/sim_control.h"

#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

#include <string>

namespace {

// A capture image in the simulated device's format: a text header, then
// filler bytes 0x80..0xFF, in which no text appears by chance.
QByteArray captureImage(const QByteArray &model, const QByteArray &version)
{
    // A QByteArray of fixed size is filled by index, so the zeros given here are all overwritten
    // in the loop below.
    QByteArray filler(4096, '\0');
    // The step of 53 is odd, so the low seven bits run through all 128 values before they repeat.
    // The first bytes are 0x8B, 0xC0, 0xF5 and 0xAA, and the high bit set on each keeps them out
    // of the ASCII range.
    for (int i = 0; i < filler.size(); ++i)
        filler[i] = char(0x80 | ((i * 53 + 11) & 0x7F));
    // The blank line ends the header, and the filler follows it directly. The version text goes in
    // unchanged, so a test can compare it with what the device and the label report after a burn.
    return "UVCCAP-CAPTURE-IMAGE\nmodel=" + model + "\nversion=" + version + "\n\n" + filler;
}

QString label(QWidget &window, const char *name)
{
    return widget<QLabel>(window, name)->text();
}

// Decodes the byte at offset 0x1C, high half before the dot and low half after it: 0x10 gives
// "v1.0" and 0x23 gives "v2.3". An image of 28 bytes or fewer has no such byte and reads as 0xFF,
// which gives "v15.15".
QString mcuVersionOf(const sim::Bytes &image)
{
    const unsigned byte = image.size() > 0x1C ? image[0x1C] : 0xFFu;
    return QStringLiteral("v%1.%2").arg(byte >> 4).arg(byte & 0x0F);
}

// Runs the connect sequence again: the other model first (which the unit
// refuses), then the LX-40, so that the stored IDs differ and all stages run.
void reconnect(MainWindow &window)
{
    auto *type = widget<QComboBox>(window, "CB_DeviceType");
    type->setCurrentIndex(1);
    clickButton(window, "BN_Connect");
    // A failed QCOMPARE marks the test as failed but returns only from this helper, so the caller
    // still runs its next lines.
    QCOMPARE(messageOf(window), QStringLiteral("set Port...[Fail]"));
    type->setCurrentIndex(0);
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
}

// Waits for `outcome`, collecting every message seen meanwhile.
bool waitForOutcome(QWidget &window, const QString &outcome, QStringList *seen)
{
    return waitUntil(
        [&] {
            const QString text = messageOf(window);
            // Only a change of text is recorded, so a message that stays up over several polls
            // appears once. The outcome is appended before the comparison below, which makes it
            // the last entry when the wait succeeds.
            if (seen->isEmpty() || seen->last() != text)
                seen->append(text);
            return text == outcome;
        },
        30000);
}

// The percents among `texts`, in order; false when one does not read as a percent.
bool percents(const QStringList &texts, QList<int> *values)
{
    for (const QString &text : texts) {
        if (!text.endsWith(QLatin1Char('%')))
            continue;
        bool ok = false;
        // "45%" loses its last character and gives 45. The value is appended before the check, so
        // a text that does not convert leaves a 0 in the list when false is returned.
        values->append(text.chopped(1).toInt(&ok));
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

class TestE2eCapture : public QObject {
    Q_OBJECT

private slots:
    void init();
    void identityReadsOnConnect();
    void burnShowsNewVersionAtOnce();
    void progressRisesWhileBurning();
    void failedBurnKeepsItsOutcomeAndTheOldVersion();
    void serialNumberSetThenRead();
    void hdcpKeyReachesTheDevice();

private:
    // Returns once the burn has been started, not when it is done; callers follow it with
    // waitForOutcome().
    void startBurn(MainWindow &window, const QTemporaryDir &dir, const QByteArray &version);
};

// Qt Test runs this before each test function, so a test that needs a slow burn or a fault sets it
// up itself afterwards.
void TestE2eCapture::init()
{
    sim::reset();
    sim::setLatencies(sim::Latencies::zero());
}

void TestE2eCapture::startBurn(MainWindow &window, const QTemporaryDir &dir, const QByteArray &version)
{
    const QString path = writeFile(dir, QStringLiteral("capture.img"), captureImage("LX-40", version));
    QVERIFY(browse(window, "BN_Browse_Cap_KM", path));
    // The answerer is in place before the click, so a message box raised by the click is closed
    // instead of holding up the test. Its text then explains the failure, since a burn is expected
    // to start without any box.
    DialogAnswerer answerer;
    answerer.closeMessageBox();
    clickButton(window, "BN_Apply_CapMCU_KM");
    QVERIFY2(!answerer.answered(), qPrintable(answerer.text()));
}

void TestE2eCapture::identityReadsOnConnect()
{
    SdkScope scope(nullptr);
    MainWindow window;
    clickButton(window, "BN_Connect");
    QCOMPARE(messageOf(window), QStringLiteral("Device Connected"));
    QCOMPARE(label(window, "lb_FW_VER_KM"), QString::fromStdString(sim::captureVersion()));
    QCOMPARE(label(window, "lb_Main_VER_KM"), mcuVersionOf(sim::mcuApplicationImage()));
    // The line above takes its expected value from the simulated image; this one pins the text
    // itself, so a decoding mistake shared by the helper and the window would still show.
    QCOMPARE(label(window, "lb_Main_VER_KM"), QStringLiteral("v1.0"));
    QCOMPARE(label(window, "label_UVC_NAME"), QStringLiteral("LX-40 HDMI Capture"));
    QCOMPARE(label(window, "label_IManufacturer"), QStringLiteral("Korimo"));
    QCOMPARE(label(window, "label_IProduct"), QStringLiteral("LX-40"));
}

void TestE2eCapture::burnShowsNewVersionAtOnce()
{
    SdkScope scope(nullptr);
    MainWindow window;
    QTemporaryDir dir;
    clickButton(window, "BN_Connect");
    const QString before = label(window, "lb_FW_VER_KM");
    // If the device already had the new version, the checks below would pass without any burn.
    QVERIFY(before != QStringLiteral("V3.04.0099"));

    startBurn(window, dir, "V3.04.0099");
    QStringList seen;
    QVERIFY2(waitForOutcome(window, QStringLiteral("Burn CAP...[OK]"), &seen), qPrintable(seen.join(" | ")));
    QCOMPARE(firmware::progressPercent().load(), 100);
    QVERIFY(!progressTimerOf(window)->isActive());
    // The outcome can be on the message line while the worker is still finishing, so its end is
    // awaited separately.
    QVERIFY(waitWorkerGone(window));
    QCOMPARE(sim::captureVersion(), std::string("V3.04.0099"));
    // The versions are read again as the outcome arrives; the message line keeps the outcome.
    QCOMPARE(label(window, "lb_FW_VER_KM"), QStringLiteral("V3.04.0099"));
    // A capture burn must leave the MCU version as the connect found it.
    QCOMPARE(label(window, "lb_Main_VER_KM"), QStringLiteral("v1.0"));
    QCOMPARE(messageOf(window), QStringLiteral("Burn CAP...[OK]"));

    reconnect(window);
    QCOMPARE(label(window, "lb_FW_VER_KM"), QStringLiteral("V3.04.0099"));
}

void TestE2eCapture::progressRisesWhileBurning()
{
    sim::Latencies slowBurn = sim::Latencies::zero();
    // With no latency the burn could finish between two polls; stretching it leaves time for
    // several percents to be seen.
    slowBurn.captureBurn = std::chrono::milliseconds(1600);
    sim::setLatencies(slowBurn);
    SdkScope scope(nullptr);
    MainWindow window;
    QTemporaryDir dir;
    clickButton(window, "BN_Connect");

    startBurn(window, dir, "V3.05.0001");
    QStringList seen;
    QVERIFY2(waitForOutcome(window, QStringLiteral("Burn CAP...[OK]"), &seen), qPrintable(seen.join(" | ")));
    QList<int> shown;
    QVERIFY2(percents(seen, &shown), qPrintable(seen.join(" | ")));
    // With fewer than two percents the loop below would compare nothing and pass.
    QVERIFY2(shown.size() >= 2, qPrintable(seen.join(" | ")));
    for (int i = 1; i < shown.size(); ++i)
        QVERIFY2(shown[i] >= shown[i - 1], qPrintable(seen.join(" | ")));
    QCOMPARE(seen.last(), QStringLiteral("Burn CAP...[OK]"));
    QVERIFY(waitWorkerGone(window));
    // Leaves time for a late progress update to replace the outcome, which the next check would
    // then catch.
    QTest::qWait(700);
    QCOMPARE(messageOf(window), QStringLiteral("Burn CAP...[OK]"));
    QCOMPARE(sim::captureVersion(), std::string("V3.05.0001"));
}

void TestE2eCapture::failedBurnKeepsItsOutcomeAndTheOldVersion()
{
    sim::Latencies slowBurn = sim::Latencies::zero();
    // Slow enough for percents to show before the fault, so the limit checked below has values to
    // work on.
    slowBurn.captureBurn = std::chrono::milliseconds(1200);
    sim::setLatencies(slowBurn);
    SdkScope scope(nullptr);
    MainWindow window;
    QTemporaryDir dir;
    clickButton(window, "BN_Connect");
    const std::string before = sim::captureVersion();

    sim::failBurnAtPercent(60);
    startBurn(window, dir, "V3.06.0001");
    QStringList seen;
    QVERIFY2(waitForOutcome(window, QStringLiteral("Burn CAP...[Fail]"), &seen), qPrintable(seen.join(" | ")));
    QList<int> shown;
    QVERIFY(percents(seen, &shown));
    // The burn stops at 60, so a percent of 60 or more would claim progress that was not made. An
    // empty list passes here, as no minimum count is asked for.
    for (int percent : shown)
        QVERIFY2(percent < 60, qPrintable(seen.join(" | ")));
    QVERIFY(!progressTimerOf(window)->isActive());
    QVERIFY(waitWorkerGone(window));
    QTest::qWait(700);
    QCOMPARE(messageOf(window), QStringLiteral("Burn CAP...[Fail]"));
    // The device itself is checked first and then the label, so neither a changed version nor a
    // wrong display goes unnoticed.
    QCOMPARE(sim::captureVersion(), before);
    QCOMPARE(label(window, "lb_FW_VER_KM"), QString::fromStdString(before));

    reconnect(window);
    QCOMPARE(label(window, "lb_FW_VER_KM"), QString::fromStdString(before));
}

void TestE2eCapture::serialNumberSetThenRead()
{
    SdkScope scope(nullptr);
    MainWindow window;
    clickButton(window, "BN_Connect");
    auto *field = widget<QLineEdit>(window, "lineEdit_SN");
    // The spaces at both ends are deliberate: the read must return them, which shows that the text
    // is not trimmed on the way.
    field->setText(QStringLiteral(" E2E-0001 "));
    clickButton(window, "BN_SN_Set");
    QCOMPARE(messageOf(window), QStringLiteral("Set Serial Number...[OK]"));
    // Without this the field would still hold the number just set, and a read that did nothing
    // would pass.
    field->setText(QStringLiteral("overwritten"));
    clickButton(window, "BN_SN_Read");
    QCOMPARE(field->text(), QStringLiteral(" E2E-0001 "));
}

void TestE2eCapture::hdcpKeyReachesTheDevice()
{
    SdkScope scope(nullptr);
    MainWindow window;
    QTemporaryDir dir;
    clickButton(window, "BN_Connect");
    QByteArray key(288, '\0');
    // The bytes start C0, C1, C2 and so on, and neighbours always differ, so bytes that are
    // swapped or moved by one place show up. From index 256 the cast drops the ninth bit and the
    // pattern starts over at C0.
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(0xC0 ^ i);
    const QString path = writeFile(dir, QStringLiteral("key.bin"), key);
    // Choosing the file is enough to start the key burn; there is no separate button to click.
    QVERIFY(browse(window, "BN_Browse_Key", path));
    QCOMPARE(messageOf(window), QStringLiteral("Burn HDCP...[OK]"));
    const sim::Bytes burnt = sim::hdcpKey();
    // The lengths are compared too, so a key cut short or padded fails.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(burnt.data()), int(burnt.size())), key);
}

QTEST_MAIN(TestE2eCapture)
#include "test_e2e_capture.moc"
