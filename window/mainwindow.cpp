#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "window/captions.h"
#include "core/device/models.h"
#include "core/signal/controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QCoreApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QPixmap>
#include <QTimer>

#include <iterator>
#include <utility>

namespace {
// The logo beside the program (the build's bin/, Windows, a plain install),
// else where the Debian package keeps it: share/uvc-capture, outside lib/.
QString logoPath()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/Korimo Logo.png");
    if (QFileInfo::exists(beside))
        return beside;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../../share/uvc-capture/korimo-logo.png");
}
} // namespace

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
      m_skipFlashEdidIndexApply(false),
      m_flashEdidIndexShown(0)
{
#if !defined(Q_OS_WIN)
    // Before the form is built, so every widget starts from the font the
    // layout was drawn for; on Windows the platform's font is that font.
    // Where the application's font is that font already (main sets it), the
    // window inherits it instead: a font of the window's own is not equal to
    // the one the tab pages are built with, before the tab widget adopts them,
    // and the adoption would then tell every widget on them of a font change
    // (a combo box builds its whole popup for one).
    if (QApplication::font() != captions::layoutFont())
        setFont(captions::layoutFont());
#endif
    ui->setupUi(this);

    // Five pages leave the tab bar but stay alive and wired.
    for (int index : {6, 5, 4, 3, 1})
        ui->tabWidget->removeTab(index);

    const device::Model &first = device::modelForIndex(0);
    ui->Edit_VID->setText(device::idText(first.vendorId));
    ui->Edit_PID->setText(device::idText(first.productId));

    ui->logo->setPixmap(QPixmap(logoPath()));
    ui->logo->setScaledContents(true);

    // Function-pointer connections: checked when compiled, and cheaper at
    // start-up than matching signatures by name.
    connect(ui->BN_Connect, &QAbstractButton::clicked, this, &MainWindow::slotUSB_Connect);
    connect(ui->BN_SN_Read, &QAbstractButton::clicked, this, &MainWindow::slotSerialNumRead);
    connect(ui->BN_SN_Set, &QAbstractButton::clicked, this, &MainWindow::slotSerialNumSet);
    connect(ui->BN_Browse_Key, &QAbstractButton::clicked, this, &MainWindow::slotBrowseKeyPath);
    connect(ui->BN_Browse_Cap_KM, &QAbstractButton::clicked, this, &MainWindow::slotBrowseCapPath);
    connect(ui->BN_Browse_Cap, &QAbstractButton::clicked, this, &MainWindow::slotBrowseCapPath);
    connect(ui->BN_Browse_ExtMCU, &QAbstractButton::clicked, this, &MainWindow::slot_Load_ExtMcu_Upgrade_Path);
    connect(ui->BN_Browse_ExtMCU_KM, &QAbstractButton::clicked, this, &MainWindow::slot_Load_ExtMcu_Upgrade_Path);
    connect(ui->BN_Apply_ExtMCU, &QAbstractButton::clicked, this, &MainWindow::slotExtMcuUpdate);
    connect(ui->BN_Apply_ExtMCU_KM, &QAbstractButton::clicked, this, &MainWindow::slotExtMcuUpdate);
    connect(ui->BN_Apply_CapMCU_KM, &QAbstractButton::clicked, this, &MainWindow::slotCapMcuUpdate);
    connect(ui->BN_Apply_CapMCU, &QAbstractButton::clicked, this, &MainWindow::slotCapMcuUpdate);
    connect(ui->BN_Apply_Reset, &QAbstractButton::clicked, this, &MainWindow::slotRestore);
    connect(ui->BN_Apply_Reboot, &QAbstractButton::clicked, this, &MainWindow::slotReboot);
    connect(ui->CB_DeviceType, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::soltSelectDeviceType);
    connect(ui->RB_Src_HDMI, &QAbstractButton::clicked, this, &MainWindow::slot_switchInputSrc);
    connect(ui->RB_Src_DP, &QAbstractButton::clicked, this, &MainWindow::slot_switchInputSrc);
    connect(ui->BN_Video_Read, &QAbstractButton::clicked, this, &MainWindow::slot_Read_VideoInfo);
    connect(ui->BN_RX_HPD_ON, &QAbstractButton::clicked, this, &MainWindow::slot_Set_RxHPD);
    connect(ui->BN_RX_HPD_OFF, &QAbstractButton::clicked, this, &MainWindow::slot_Set_RxHPD);
    // Each spin box is connected before its slider's slot, so it already shows
    // the new value when the slot runs.
    connect(ui->HS_HDMIRX_GAIN, &QAbstractSlider::valueChanged, ui->SB_HDMIRX_GAIN, &QSpinBox::setValue);
    connect(ui->HS_HDMIRX_GAIN, &QAbstractSlider::valueChanged, this, &MainWindow::slot_setHDMIRX_Gain);
    connect(ui->HS_HPOUT_GAIN, &QAbstractSlider::valueChanged, ui->SB_HPOUT_GAIN, &QSpinBox::setValue);
    connect(ui->HS_HPOUT_GAIN, &QAbstractSlider::valueChanged, this, &MainWindow::slot_setHPOut_Gain);
    connect(ui->CB_DACHP_MUTE, &QCheckBox::stateChanged, this, &MainWindow::slot_CheckBoxStateChanged);
    connect(ui->BN_Audio_Read, &QAbstractButton::clicked, this, &MainWindow::slot_Read_AudioInfo);
    connect(ui->BN_EDID_Read, &QAbstractButton::clicked, this, &MainWindow::slot_Read_EDID_Info);
    connect(ui->CB_EDID_Mode, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::slotEDID_Set_ComboBox);
    connect(ui->CB_Current_FlashEDID_List, qOverload<int>(&QComboBox::currentIndexChanged), this, &MainWindow::slotEDID_Set_ComboBox);
    connect(ui->BN_Apply_ReadTxEDID, &QAbstractButton::clicked, this, &MainWindow::slot_Get_EDID);
    connect(ui->BN_Apply_ReadFlashEDID, &QAbstractButton::clicked, this, &MainWindow::slot_Get_EDID);
    connect(ui->BN_Apply_Read_DDC_EDID, &QAbstractButton::clicked, this, &MainWindow::slot_Get_EDID);
    connect(ui->BN_Apply_WriteFlashEDID, &QAbstractButton::clicked, this, &MainWindow::slot_WriteFlashEDOD);
    connect(ui->BN_I2C_Read, &QAbstractButton::clicked, this, &MainWindow::slotI2C_Read);
    connect(ui->BN_I2C_Write, &QAbstractButton::clicked, this, &MainWindow::slotI2C_Write);
    connect(ui->BN_GPIO_Read, &QAbstractButton::clicked, this, &MainWindow::slotGPIO_Read);
    connect(ui->BN_GPIO_Write, &QAbstractButton::clicked, this, &MainWindow::slotGPIO_Write);
    connect(ui->RB_TX_HDCP_ON, &QAbstractButton::clicked, this, &MainWindow::slotTx_HDCP_Ctrl);
    connect(ui->RB_TX_HDCP_OFF, &QAbstractButton::clicked, this, &MainWindow::slotTx_HDCP_Ctrl);

    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(500);
    connect(m_progressTimer, &QTimer::timeout, this, &MainWindow::slotTimeoutExcute);

    for (const device::Model &model : device::models())
        ui->CB_DeviceType->addItem(QString::fromLatin1(model.name));

    for (const QString &mode : sig::edidModeNames())
        ui->CB_EDID_Mode->addItem(mode);

    for (int pin = 0; pin < sig::kGpioPins; ++pin)
        ui->CB_GPIO_INDEX->addItem(QStringLiteral("GPIO%1").arg(pin));

    const QStringList slotItems{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                            QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6")};
    ui->CB_Current_FlashEDID_List->addItems(slotItems);
    ui->CB_FlashEDID_List->addItems(slotItems);
    ui->CB_FlashEDID_List_2->addItems(slotItems);

    ui->CB_FlashEDID_List->setCurrentIndex(0);
    ui->CB_FlashEDID_List_2->setCurrentIndex(0);
    ui->CB_DeviceType->setCurrentIndex(0);

    ui->Edit_VID->setReadOnly(true);
    ui->Edit_PID->setReadOnly(true);

    // The captions outside the pages now; each page's when it is first shown.
    for (QWidget *page : {ui->tab, ui->tab_2, ui->tab_3, ui->VideoTab, ui->AudioTab, ui->EDIDtab, ui->DebugTab})
        captions::fitCaptionsWhenFirstShown(page);
    captions::fitCaptionsOutside(this, ui->tabWidget);

    m_uiReady = true;
}

MainWindow::~MainWindow()
{
    // No device call here: the port stays open until the process ends.
    delete ui;
}

void MainWindow::showAllPages()
{
    const std::pair<QWidget *, QString> formPages[] = {
        {ui->tab, tr("RX Info")},     {ui->tab_2, tr("System")}, {ui->tab_3, tr("System")},
        {ui->VideoTab, tr("Video Ctrl")}, {ui->AudioTab, tr("Audio Ctrl")}, {ui->EDIDtab, tr("EDID")},
        {ui->DebugTab, tr("Debug")},
    };
    QWidget *current = ui->tabWidget->currentWidget();
    for (int index = 0; index < int(std::size(formPages)); ++index) {
        if (ui->tabWidget->indexOf(formPages[index].first) < 0)
            ui->tabWidget->insertTab(index, formPages[index].first, formPages[index].second);
    }
    ui->tabWidget->setCurrentWidget(current);
    m_allPages = true;
    if (isVisible())
        fitAllPages();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Here the tab widget has laid out its pages, so their room is known.
    if (m_allPages)
        fitAllPages();
}

void MainWindow::fitAllPages()
{
    constexpr int kMargin = 10; // beside the widest page's last widget, as the form leaves
    const QWidget *shown = ui->tabWidget->currentWidget();
    if (!shown || shown->width() <= 0)
        return;
    int needed = 0;
    for (int index = 0; index < ui->tabWidget->count(); ++index) {
        const QRect used = ui->tabWidget->widget(index)->childrenRect();
        needed = qMax(needed, used.right() + 1 + kMargin);
    }
    const int extra = needed - shown->width();
    if (extra <= 0)
        return;
    const int rightMargin = width() - ui->tabWidget->geometry().right() - 1;
    ui->tabWidget->resize(ui->tabWidget->width() + extra, ui->tabWidget->height());
    resize(ui->tabWidget->geometry().right() + 1 + rightMargin, height());
}

void MainWindow::showMessage(const QString &text)
{
    ui->LB_Message->setText(text);
}
