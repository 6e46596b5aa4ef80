/*
 * Builds the main window and wires its widgets to the slots that do the work. The constructor lays
 * out the form, trims the tab bar, connects the signals and then fills the combo boxes. Because
 * the connections come before the filling, some slots already run during construction, while
 * `m_uiReady` is still false. The flag turns true as the last step, so it marks the point from
 * which a signal is no longer part of the set-up.
 */
#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include "device/models.h"
#include "pages/controls.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui_MainWindow),
      m_updateThread(nullptr),
      m_updateCaptureThread(nullptr),
      m_connected(false),
      m_progressTimer(nullptr),
      m_uiReady(false),
      m_skipEdidModeApply(false),
      m_skipHpOutGainApply(false),
      m_skipFlashEdidIndexApply(false)
{
    ui->setupUi(this);

    // Five pages leave the tab bar but stay alive and wired.
    for (int index : {6, 5, 4, 3, 1})
        ui->tabWidget->removeTab(index);

    // Shows the IDs of model 0, matching the entry the device list starts on.
    const device::Model &first = device::modelForIndex(0);
    ui->Edit_VID->setText(device::idText(first.vendorId));
    ui->Edit_PID->setText(device::idText(first.productId));

    ui->logo->setPixmap(QPixmap(QCoreApplication::applicationDirPath() + QStringLiteral("/Korimo Logo.png")));
    ui->logo->setScaledContents(true);

    // These string-based connects are resolved by name at run time. A renamed slot still compiles
    // here; the connect then fails with a warning on the console and the button does nothing.
    connect(ui->BN_Connect, SIGNAL(clicked()), this, SLOT(slotUSB_Connect()));
    connect(ui->BN_SN_Read, SIGNAL(clicked()), this, SLOT(slotSerialNumRead()));
    connect(ui->BN_SN_Set, SIGNAL(clicked()), this, SLOT(slotSerialNumSet()));
    connect(ui->BN_Browse_Key, SIGNAL(clicked()), this, SLOT(slotBrowseKeyPath()));
    // Both browse buttons share one slot, as do the other pairs with and without `_KM`, so the two
    // pages go through the same code.
    connect(ui->BN_Browse_Cap_KM, SIGNAL(clicked()), this, SLOT(slotBrowseCapPath()));
    connect(ui->BN_Browse_Cap, SIGNAL(clicked()), this, SLOT(slotBrowseCapPath()));
    connect(ui->BN_Browse_ExtMCU, SIGNAL(clicked()), this, SLOT(slot_Load_ExtMcu_Upgrade_Path()));
    connect(ui->BN_Browse_ExtMCU_KM, SIGNAL(clicked()), this, SLOT(slot_Load_ExtMcu_Upgrade_Path()));
    connect(ui->BN_Apply_ExtMCU, SIGNAL(clicked()), this, SLOT(slotExtMcuUpdate()));
    connect(ui->BN_Apply_ExtMCU_KM, SIGNAL(clicked()), this, SLOT(slotExtMcuUpdate()));
    connect(ui->BN_Apply_CapMCU_KM, SIGNAL(clicked()), this, SLOT(slotCapMcuUpdate()));
    connect(ui->BN_Apply_CapMCU, SIGNAL(clicked()), this, SLOT(slotCapMcuUpdate()));
    connect(ui->BN_Apply_Reset, SIGNAL(clicked()), this, SLOT(slotRestore()));
    connect(ui->BN_Apply_Reboot, SIGNAL(clicked()), this, SLOT(slotReboot()));
    connect(ui->CB_DeviceType, SIGNAL(currentIndexChanged(int)), this, SLOT(soltSelectDeviceType(int)));
    // `clicked` reports a user's press and not a `setChecked` from code, so showing a state in
    // these radio buttons does not run the slot.
    connect(ui->RB_Src_HDMI, SIGNAL(clicked()), this, SLOT(slot_switchInputSrc()));
    connect(ui->RB_Src_DP, SIGNAL(clicked()), this, SLOT(slot_switchInputSrc()));
    connect(ui->BN_Video_Read, SIGNAL(clicked()), this, SLOT(slot_Read_VideoInfo()));
    connect(ui->BN_RX_HPD_ON, SIGNAL(clicked()), this, SLOT(slot_Set_RxHPD()));
    connect(ui->BN_RX_HPD_OFF, SIGNAL(clicked()), this, SLOT(slot_Set_RxHPD()));
    // Each spin box is connected before its slider's slot, so it already shows
    // the new value when the slot runs.
    connect(ui->HS_HDMIRX_GAIN, SIGNAL(valueChanged(int)), ui->SB_HDMIRX_GAIN, SLOT(setValue(int)));
    connect(ui->HS_HDMIRX_GAIN, SIGNAL(valueChanged(int)), this, SLOT(slot_setHDMIRX_Gain(int)));
    connect(ui->HS_HPOUT_GAIN, SIGNAL(valueChanged(int)), ui->SB_HPOUT_GAIN, SLOT(setValue(int)));
    connect(ui->HS_HPOUT_GAIN, SIGNAL(valueChanged(int)), this, SLOT(slot_setHPOut_Gain(int)));
    // Unlike `clicked`, `stateChanged` also fires when code changes the box, and the sliders'
    // `valueChanged` behaves the same way. Code that merely wants to display a value must allow
    // for the slot running.
    connect(ui->CB_DACHP_MUTE, SIGNAL(stateChanged(int)), this, SLOT(slot_CheckBoxStateChanged(int)));
    connect(ui->BN_Audio_Read, SIGNAL(clicked()), this, SLOT(slot_Read_AudioInfo()));
    connect(ui->BN_EDID_Read, SIGNAL(clicked()), this, SLOT(slot_Read_EDID_Info()));
    connect(ui->CB_EDID_Mode, SIGNAL(currentIndexChanged(int)), this, SLOT(slotEDID_Set_ComboBox(int)));
    connect(ui->CB_Current_FlashEDID_List, SIGNAL(currentIndexChanged(int)), this,
            SLOT(slotEDID_Set_ComboBox(int)));
    connect(ui->BN_Apply_ReadTxEDID, SIGNAL(clicked()), this, SLOT(slot_Get_EDID()));
    connect(ui->BN_Apply_ReadFlashEDID, SIGNAL(clicked()), this, SLOT(slot_Get_EDID()));
    connect(ui->BN_Apply_Read_DDC_EDID, SIGNAL(clicked()), this, SLOT(slot_Get_EDID()));
    connect(ui->BN_Apply_WriteFlashEDID, SIGNAL(clicked()), this, SLOT(slot_WriteFlashEDOD()));
    connect(ui->BN_I2C_Read, SIGNAL(clicked()), this, SLOT(slotI2C_Read()));
    connect(ui->BN_I2C_Write, SIGNAL(clicked()), this, SLOT(slotI2C_Write()));
    connect(ui->BN_GPIO_Read, SIGNAL(clicked()), this, SLOT(slotGPIO_Read()));
    connect(ui->BN_GPIO_Write, SIGNAL(clicked()), this, SLOT(slotGPIO_Write()));
    connect(ui->RB_TX_HDCP_ON, SIGNAL(clicked()), this, SLOT(slotTx_HDCP_Ctrl()));
    connect(ui->RB_TX_HDCP_OFF, SIGNAL(clicked()), this, SLOT(slotTx_HDCP_Ctrl()));

    // The window owns the timer as its parent. It is set up here but not started.
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(500);
    connect(m_progressTimer, SIGNAL(timeout()), this, SLOT(slotTimeoutExcute()));

    // Adding the first item to an empty combo box moves its index from -1 to 0, which emits
    // `currentIndexChanged(0)` and so runs `soltSelectDeviceType` already at this point.
    for (const device::Model &model : device::models())
        ui->CB_DeviceType->addItem(QString::fromLatin1(model.name));

    for (const QString &mode : pages::edidModeNames())
        ui->CB_EDID_Mode->addItem(mode);

    for (int pin = 0; pin < pages::kGpioPins; ++pin)
        ui->CB_GPIO_INDEX->addItem(QStringLiteral("GPIO%1").arg(pin));

    const QStringList slotItems{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                            QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6")};
    // Of these three lists, `CB_Current_FlashEDID_List` is the one connected above, so filling it
    // can run `slotEDID_Set_ComboBox`, the slot it shares with the mode list. The other two are
    // filled without a slot running.
    ui->CB_Current_FlashEDID_List->addItems(slotItems);
    ui->CB_FlashEDID_List->addItems(slotItems);
    ui->CB_FlashEDID_List_2->addItems(slotItems);

    ui->CB_FlashEDID_List->setCurrentIndex(0);
    ui->CB_FlashEDID_List_2->setCurrentIndex(0);
    ui->CB_DeviceType->setCurrentIndex(0);

    ui->Edit_VID->setReadOnly(true);
    ui->Edit_PID->setReadOnly(true);

    // Must stay after the last fill and index change, or a signal from the set-up would look like
    // a user's choice.
    m_uiReady = true;
}

// `ui` is a plain struct of pointers. The widgets themselves are children of the window and are
// destroyed afterwards by the base class.
MainWindow::~MainWindow()
{
    // No device call here: the port stays open until the process ends.
    delete ui;
}

// Writes straight to a label, so it has to be called on the GUI thread; a worker must come here
// through a queued signal.
void MainWindow::showMessage(const QString &text)
{
    ui->LB_Message->setText(text);
}
