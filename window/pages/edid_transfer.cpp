// The EDID page: export and flash write of EDID tables.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/device/sdk.h"
#include "core/edid/edid.h"
#include "core/edid/edid_file.h"

#include <QApplication>
#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include <array>

namespace {
// Holds the wait cursor for as long as it lives, so every way out restores it.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};
} // namespace

void MainWindow::slot_Get_EDID()
{
    // Taken before the dialog's event loop runs.
    const QObject *from = sender();
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Down Tx EDID File"), QString(), tr("*.bin"));
    if (fileName.isEmpty())
        return;

    // The file is rewritten only once the table is in hand: a failed read must
    // not cost the user an EDID exported there earlier. A FIFO nobody reads
    // is refused rather than waited for with the window frozen.
    edid::EdidFileWriter file(fileName, edid::EdidFileWriter::NoReader::Fail);
    if (!file.open()) {
        QMessageBox::warning(this, QStringLiteral("error"), QStringLiteral("Open file failed"), QMessageBox::Ok);
        return;
    }

    const int size = edid::edidTableSize(ui->RB_TX_EDID_256->isChecked(), ui->RB_TX_EDID_384->isChecked());
    std::array<unsigned char, edid::kEdidMaxBytes> buffer{};
    const unsigned char slot = static_cast<unsigned char>(ui->CB_FlashEDID_List->currentIndex() & 0xFF);

    device::Sdk &sdk = device::sdk();
    int result = 0;
    QString failure;
    if (from == ui->BN_Apply_ReadTxEDID) {
        result = sdk.AT_EDID_Get_TX_table(size, buffer.data());
        failure = QStringLiteral("Read Tx EDID...[fail]");
    } else if (from == ui->BN_Apply_ReadFlashEDID) {
        result = sdk.AT_EDID_Flash_Get_table(slot, buffer.data(), size);
        failure = QStringLiteral("Read Flash EDID...[fail]");
    } else if (from == ui->BN_Apply_Read_DDC_EDID) {
        result = sdk.AT_EDID_DDC_Get_RX_table(size, buffer.data());
        failure = QStringLiteral("Read DDC EDID...[fail]");
    } else {
        file.cancel();
        return;
    }
    if (result != 0) {
        file.cancel();
        showMessage(failure);
        return;
    }

    QByteArray table;
    QDataStream out(&table, QIODevice::WriteOnly);
    for (int i = 0; i < size; ++i)
        out << quint8(buffer[size_t(i)]);
    if (!file.commit(table))
        showMessage(QStringLiteral("Save EDID file...[fail]"));
}

void MainWindow::slot_WriteFlashEDOD()
{
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Load EDID bin file"), QString(), tr("*.bin"));
    if (fileName.isEmpty())
        return;

    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A read error must not send an empty or partial table as if it were the file.
    edid::EdidFileContents contents = edid::readEdidBinary(file);
    file.close();
    if (!contents.ok) {
        showMessage(QStringLiteral("Write flash EDID table...[fail]"));
        return;
    }
    QByteArray &table = contents.table;

    const int length = edid::flashEdidWriteLength(table.size());
    const unsigned char slot = static_cast<unsigned char>(ui->CB_FlashEDID_List_2->currentIndex() & 0xFF);

    WaitCursor busy;
    if (device::sdk().AT_EDID_Flash_Set_table(slot, reinterpret_cast<unsigned char *>(table.data()), length) == 0)
        showMessage(QStringLiteral("Write flash EDID table...[Done]"));
    else
        showMessage(QStringLiteral("Write flash EDID table...[fail]"));
}
