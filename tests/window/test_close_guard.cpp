// One firmware update at a time, and no close of the window during one:
// while an MCU update or a capture burn runs, either Start and a close are
// refused with a message, and the running update goes on untouched; so are
// a reconnect, a reboot and a restore, which would cut the write short, and
// every other write to the device's flash.
#include "capture_support.h"

#include <QLineEdit>
#include <QtTest>

namespace {

// Holds the first call that waits on it until released; going out of scope
// releases it, so a failing test never leaves a worker blocked for ever.
class Gate {
public:
    Gate() : m_state(std::make_shared<State>()) {}
    ~Gate() { release(); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // For the hook, on the worker thread: the first call blocks, later ones pass.
    std::function<void()> holder() const
    {
        std::shared_ptr<State> state = m_state;
        return [state] {
            if (state->held.exchange(true))
                return;
            state->started.release();
            state->gate.acquire();
        };
    }
    bool waitStarted(int timeoutMs = 10000) { return m_state->started.tryAcquire(1, timeoutMs); }
    void release()
    {
        if (!m_state->released.exchange(true))
            m_state->gate.release();
    }

private:
    struct State {
        QSemaphore started;
        QSemaphore gate;
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> m_state;
};

QByteArray captureImage()
{
    return QByteArray("UVCCAP-CAPTURE-IMAGE\nmodel=LX-40\nversion=V9.99.0001\n\n") + QByteArray(256, char(0xCC));
}

} // namespace

class TestCloseGuard : public QObject {
    Q_OBJECT

private slots:
    void closeWithoutUpdateCloses();
    void refusedDuringUpdate_data();
    void refusedDuringUpdate();
    void burnOutcomeOnItsWayStillCounts();
};

void TestCloseGuard::closeWithoutUpdateCloses()
{
    WindowOnFake w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QVERIFY(w.window.close());
    QVERIFY(!w.window.isVisible());
    QCOMPARE(messageOf(w.window), QStringLiteral("Device Connected"));
}

void TestCloseGuard::refusedDuringUpdate_data()
{
    QTest::addColumn<bool>("mcu"); // an MCU update runs; otherwise a capture burn
    QTest::newRow("capture burn") << false;
    QTest::newRow("MCU update") << true;
}

void TestCloseGuard::refusedDuringUpdate()
{
    QFETCH(bool, mcu);
    WindowOnFake w;
    QVERIFY(browse(w.window, "BN_Browse_Cap_KM", writeFile(w.dir, QStringLiteral("cap.img"), captureImage())));
    QVERIFY(browse(w.window, "BN_Browse_ExtMCU_KM",
                   writeFile(w.dir, QStringLiteral("mcu.bin"), QByteArray(300, char(0xCC)))));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    Gate gate;
    const std::function<void()> hold = gate.holder();
    if (mcu) {
        // The update's first step is a channel read: hold it, then let every read fail.
        w.fake.onChannelRead = [hold](unsigned char, const QByteArray &, int, unsigned char *) {
            hold();
            return 1;
        };
        clickButton(w.window, "BN_Apply_ExtMCU_KM");
    } else {
        w.fake.onBurn = [hold](const char *, CaptureBurnProgress) {
            hold();
            return 0;
        };
        clickButton(w.window, "BN_Apply_CapMCU_KM");
    }
    QVERIFY(gate.waitStarted());
    const QPointer<QThread> running = workerOf(w.window);
    QVERIFY(running && running->isRunning());
    const int channelCalls = w.fake.count("AT_System_Get_ExternalMCU_cmd");

    QVERIFY(!w.window.close());
    QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress, close refused...[fail]"));
    QVERIFY(w.window.isVisible());

    // Neither Start, on either page, starts a second update or shows a box.
    for (const char *button : {"BN_Apply_CapMCU_KM", "BN_Apply_CapMCU", "BN_Apply_ExtMCU_KM", "BN_Apply_ExtMCU"}) {
        widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
        DialogAnswerer answerer;
        answerer.closeMessageBox();
        clickButton(w.window, button);
        QVERIFY2(!answerer.answered(), button);
        QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    }
    // Nor does anything that would close the port or restart the device under it.
    widget<QComboBox>(w.window, "CB_DeviceType")->setCurrentIndex(1);
    for (const char *button : {"BN_Connect", "BN_Apply_Reboot", "BN_Apply_Reset"}) {
        widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
        clickButton(w.window, button);
        QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    }
    // Nor an I2C transfer from the Debug page, which could land between an
    // update packet and its checksum read; its field checks pass first.
    widget<QLineEdit>(w.window, "lineEdit_I2C_Addr")->setText(QStringLiteral("A0"));
    widget<QLineEdit>(w.window, "lineEdit_I2C_Reg")->setText(QStringLiteral("10"));
    widget<QLineEdit>(w.window, "lineEdit_I2C_Value")->setText(QStringLiteral("55"));
    const int sends = w.fake.count("AT_System_Send_ExternalMCU_cmd");
    for (const char *button : {"BN_I2C_Read", "BN_I2C_Write"}) {
        widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
        clickButton(w.window, button);
        QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    }
    QCOMPARE(w.fake.count("AT_System_Send_ExternalMCU_cmd"), sends);
    // Nor any other write to the flash: the serial number, an HDCP key, the
    // default EDID slot and a flash EDID table. A key or a table is refused
    // before its file dialog.
    widget<QLineEdit>(w.window, "lineEdit_SN")->setText(QStringLiteral("SN-1"));
    for (const char *button : {"BN_SN_Set", "BN_Browse_Key", "BN_Apply_WriteFlashEDID"}) {
        widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
        DialogAnswerer answerer;
        answerer.answerFileDialog(w.dir.filePath(QStringLiteral("chosen.bin")));
        clickButton(w.window, button);
        QVERIFY2(!answerer.answered(), button);
        QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    }
    auto *defaultSlot = widget<QComboBox>(w.window, "CB_Current_FlashEDID_List");
    const int slotBefore = defaultSlot->currentIndex();
    widget<QLabel>(w.window, "LB_Message")->setText(QStringLiteral("earlier"));
    defaultSlot->setCurrentIndex(slotBefore + 2);
    QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    QCOMPARE(defaultSlot->currentIndex(), slotBefore); // the box names the slot that is still the default
    QCOMPARE(w.fake.count("AT_USB_Set_SerialNum"), 0);
    QCOMPARE(w.fake.count("burnHDCP"), 0);
    QCOMPARE(w.fake.count("AT_EDID_Flash_Set_Default_table"), 0);
    QCOMPARE(w.fake.count("AT_EDID_Flash_Set_table"), 0);
    // A bad address keeps its own text, update or not.
    widget<QLineEdit>(w.window, "lineEdit_I2C_Addr")->setText(QStringLiteral("1FF"));
    clickButton(w.window, "BN_I2C_Read");
    QCOMPARE(messageOf(w.window), QStringLiteral("Error Address...[Fail]"));
    widget<QLineEdit>(w.window, "lineEdit_I2C_Addr")->setText(QStringLiteral("A0"));
    QCOMPARE(w.fake.count("closePort"), 0);
    QCOMPARE(w.fake.count("AT_Set_System_Reboot"), 0);
    QCOMPARE(w.fake.count("AT_RestoreToDefault"), 0);
    QCOMPARE(w.fake.count("burnToFlash"), mcu ? 0 : 1);
    QCOMPARE(w.fake.count("AT_System_Get_ExternalMCU_cmd"), channelCalls);
    QCOMPARE(w.window.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    QVERIFY(running && running->isRunning());

    gate.release();
    QVERIFY(waitWorkerGone(w.window));
    if (!mcu)
        QCOMPARE(messageOf(w.window), QStringLiteral("Burn CAP...[OK]"));
    // Once the update is over the refused actions work again.
    clickButton(w.window, "BN_Connect");
    QCOMPARE(w.fake.count("closePort"), 1);
    QCOMPARE(messageOf(w.window), QStringLiteral("Device Connected"));
    clickButton(w.window, "BN_Apply_Reboot");
    QCOMPARE(w.fake.count("AT_Set_System_Reboot"), 1);
    w.fake.onChannelRead = nullptr;
    const int reads = w.fake.count("AT_System_Get_ExternalMCU_cmd");
    clickButton(w.window, "BN_I2C_Read");
    QCOMPARE(w.fake.count("AT_System_Get_ExternalMCU_cmd"), reads + 1);
    clickButton(w.window, "BN_I2C_Write");
    QCOMPARE(messageOf(w.window), QStringLiteral("I2C Write Done"));
    clickButton(w.window, "BN_SN_Set");
    QCOMPARE(messageOf(w.window), QStringLiteral("Set Serial Number...[OK]"));
    defaultSlot->setCurrentIndex(slotBefore + 2);
    QCOMPARE(w.fake.count("AT_EDID_Flash_Set_Default_table"), 1);
    // A key burnt now keeps its result: no update's progress runs to write over it.
    const QString key = writeFile(w.dir, QStringLiteral("key.bin"), QByteArray(308, char(0xC3)));
    QVERIFY(browse(w.window, "BN_Browse_Key", key));
    QCOMPARE(w.fake.count("burnHDCP"), 1);
    QCOMPARE(messageOf(w.window), QStringLiteral("Burn HDCP...[OK]"));
    QVERIFY(!progressTimerOf(w.window)->isActive());
    // Once the update is over the window closes as usual.
    QVERIFY(w.window.close());
    QVERIFY(!w.window.isVisible());
}

void TestCloseGuard::burnOutcomeOnItsWayStillCounts()
{
    WindowOnFake w;
    QVERIFY(browse(w.window, "BN_Browse_Cap_KM", writeFile(w.dir, QStringLiteral("cap.img"), captureImage())));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    clickButton(w.window, "BN_Apply_CapMCU_KM");
    QThread *worker = workerOf(w.window);
    QVERIFY(worker);
    // The burn's thread has ended, but its outcome has not reached the message
    // line: no event has been processed since.
    QVERIFY(worker->wait(10000));

    QVERIFY(!w.window.close());
    QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress, close refused...[fail]"));
    widget<QPushButton>(w.window, "BN_Apply_CapMCU_KM")->click();
    QCOMPARE(messageOf(w.window), QStringLiteral("Update in progress...[fail]"));
    QCOMPARE(w.fake.count("burnToFlash"), 1);

    QVERIFY(waitUntil([&] { return messageOf(w.window) == QStringLiteral("Burn CAP...[OK]"); }));
    QVERIFY(waitWorkerGone(w.window));
    QVERIFY(w.window.close());
}

QTEST_MAIN(TestCloseGuard)
#include "test_close_guard.moc"
