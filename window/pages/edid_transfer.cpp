// The EDID page: export and flash write of EDID tables.
#include "window/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/edid/edid.h"
#include "core/edid/edid_file.h"
#include "core/edid/edid_operations.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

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
    const unsigned char slot = static_cast<unsigned char>(ui->CB_FlashEDID_List->currentIndex() & 0xFF);

    ops::EdidSource source;
    if (from == ui->BN_Apply_ReadTxEDID) {
        source = ops::EdidSource::Tx;
    } else if (from == ui->BN_Apply_ReadFlashEDID) {
        source = ops::EdidSource::Flash;
    } else if (from == ui->BN_Apply_Read_DDC_EDID) {
        source = ops::EdidSource::Ddc;
    } else {
        file.cancel();
        return;
    }
    const ops::Reading<QByteArray> table = ops::readEdidTable(source, slot, size);
    if (!table.ok()) {
        file.cancel();
        showMessage(table.text);
        return;
    }

    if (!file.commit(table.value))
        showMessage(QStringLiteral("Save EDID file...[fail]"));
}

void MainWindow::slot_WriteFlashEDOD()
{
    if (refuseFlashWriteDuringUpdate())
        return;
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
        showMessage(ops::flashEdidTableUnreadable().text);
        return;
    }
    // The check uvccap's edid set makes: a file that is no EDID table (a
    // firmware image, a table with a bad checksum) never reaches the slot.
    const QByteArray table = edid::withoutTrailingPadding(contents.table);
    if (const QString problem = edid::checkEdidTable(table); !problem.isEmpty()) {
        showMessage(ops::flashEdidTableRefused(problem).text);
        return;
    }

    const int length = edid::flashEdidWriteLength(table.size());
    const unsigned char slot = static_cast<unsigned char>(ui->CB_FlashEDID_List_2->currentIndex() & 0xFF);

    WaitCursor busy;
    showMessage(ops::writeFlashEdidTable(slot, table, length).text);
}
