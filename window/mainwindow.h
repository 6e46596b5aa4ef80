#pragma once

#include "core/device/connect.h"
#include "core/firmware/identity_operations.h"

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <optional>

QT_BEGIN_NAMESPACE
class QTimer;
class QCloseEvent;
class QShowEvent;
class QLabel;
QT_END_NAMESPACE

class Ui_MainWindow;
class UpdateThread;
class UpdateCaptureThread;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Puts the five pages the window keeps out of the tab bar back in, in the
    // form's order: the engineering view of --all-pages.
    void showAllPages();

    // Whether a write to the device's flash runs now (an MCU update or a
    // capture burn): the window neither closes nor quits during one.
    bool flashWriteRunning() const { return firmwareUpdateRunning(); }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void slotUSB_Connect();
    void on_BN_Info_Read_clicked();
    void slotSerialNumRead();
    void slotSerialNumSet();
    void slotBrowseKeyPath();
    void slotBrowseCapPath();
    void slot_Load_ExtMcu_Upgrade_Path();
    void slotExtMcuUpdate();
    void slotCapMcuUpdate();
    void slotRestore();
    void slotReboot();
    void soltSelectDeviceType(int index);
    void slotTimeoutExcute();
    void slot_switchInputSrc();
    void slot_Read_VideoInfo();
    void slot_Set_RxHPD();
    void slot_Read_AudioInfo();
    void slot_setHDMIRX_Gain(int index);
    void slot_setHPOut_Gain(int index);
    void slot_CheckBoxStateChanged(int state);
    void slot_Read_EDID_Info();
    void slot_Get_EDID();
    void slotEDID_Set_ComboBox(int index);
    void slot_WriteFlashEDOD();
    void slotI2C_Read();
    void slotI2C_Write();
    void slotGPIO_Read();
    void slotGPIO_Write();
    void slotTx_HDCP_Ctrl();

private:
    void showSdkLibrary(device::ConnectOutcome outcome);
    friend class UpdateThread;
    friend class UpdateCaptureThread;

    // Identity reads that end every successful connect.
    void readFirmwareVersion();
    void readUvcName();
    void readIManufacturer();
    void readIProduct();
    // The manufacturer and product reads: the text in its label, or the failure in lb_FW_VER_KM.
    void readUsbString(ops::UsbString which, QLabel *label);

    // Whether an MCU update or a capture burn is running: only one firmware
    // update at a time, and the window does not close during one.
    bool firmwareUpdateRunning() const;
    // Every write to the device's flash waits for a running update to end:
    // true, with "Update in progress...[fail]" shown, while one runs.
    bool refuseFlashWriteDuringUpdate();

    // The Debug page's channel address for a transfer, or nothing with the
    // refusal shown (an address out of range, an update running).
    std::optional<unsigned char> i2cTransferAddress();

    // Widens the tab widget and the window until every page of the
    // engineering view holds all of its widgets (the form's geometry was
    // drawn for the two pages of the tab bar).
    void fitAllPages();

    // Sets the message line (the one place operations report their outcome).
    void showMessage(const QString &text);

    Ui_MainWindow *ui;
    QByteArray m_extMcuImage;
    UpdateThread *m_updateThread;
    UpdateCaptureThread *m_updateCaptureThread;
    bool m_connected;
    QString m_capFirmwarePath;
    QTimer *m_progressTimer;
    bool m_uiReady;
    bool m_allPages = false;
    bool m_skipEdidModeApply;
    bool m_skipHpOutGainApply;
    bool m_skipFlashEdidIndexApply;
    // The default flash slot the box named last, set or read: where a refused
    // change takes it back.
    int m_flashEdidIndexShown;
};
