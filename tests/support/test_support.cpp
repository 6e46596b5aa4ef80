/*
 * Puts test doubles into process-wide state and takes them out again, and plays the user for modal
 * dialogs. The scopes work by lifetime: the constructor installs and the destructor restores, so a
 * scope must outlive the code it serves. The dialog answerer works through timers: a call only
 * arms it and returns, and the answer comes later from the dialog's own event loop, so it must be
 * armed before the dialog opens.
 */
#include "test_support.h"

#include "core/device/models.h"
#include "core/device/sdk.h"

#include <QApplication>
#include <QAbstractButton>
#include <QPushButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QMutex>
#include <QTimer>

SdkScope::SdkScope(device::Sdk *sdk)
{
    device::storedIds() = device::StoredIds{};
    device::setSdk(sdk);
}

SdkScope::~SdkScope()
{
    device::setSdk(nullptr);
    device::storedIds() = device::StoredIds{};
}

DialogAnswerer::~DialogAnswerer()
{
    *m_alive = false;
}

void DialogAnswerer::answerFileDialog(const QString &path)
{
    arm(true, path);
}

void DialogAnswerer::closeMessageBox()
{
    arm(false, QString());
}

// Looks for a modal dialog of the wanted kind at once and then every 10 ms. With 500 retries it
// gives up after about five seconds, and answered() stays false. A dialog of the other kind is
// left open while the search goes on.
void DialogAnswerer::arm(bool fileDialog, const QString &path)
{
    std::shared_ptr<bool> alive = m_alive;
    // The pending timer holds the attempt; the attempt itself holds only a weak
    // reference, so nothing is kept alive once the dialog is answered.
    auto attempt = std::make_shared<std::function<void(int)>>();
    std::weak_ptr<std::function<void(int)>> weakAttempt = attempt;
    *attempt = [this, alive, fileDialog, path, weakAttempt](int triesLeft) {
        // The flag is shared and outlives this object, so a timer that fires after the destructor
        // stops here before it touches a member.
        if (!*alive)
            return;
        QWidget *modal = QApplication::activeModalWidget();
        if (fileDialog) {
            if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                ++m_count;
                m_answered = true;
                m_title = dialog->windowTitle();
                if (path.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->selectFile(path);
                    static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it; it still runs
                }
                return;
            }
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            ++m_count;
            m_answered = true;
            m_title = box->windowTitle();
            m_text = box->text();
            // Without a default button the first one is clicked, and without buttons the box is
            // rejected.
            QAbstractButton *button = box->defaultButton();
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().first();
            if (button)
                button->click();
            else
                box->reject();
            return;
        }
        if (triesLeft <= 0)
            return;
        if (auto again = weakAttempt.lock())
            QTimer::singleShot(10, [again, triesLeft] { (*again)(triesLeft - 1); });
    };
    QTimer::singleShot(0, [attempt] { (*attempt)(500); });
}

namespace {
QMutex g_captureMutex;
QStringList g_captured;
QtMessageHandler g_previous = nullptr;
// Captures may nest: only the outermost one empties the list and swaps the handler. They share one
// list, so clear() on an inner capture also drops the outer one's lines.
int g_captureDepth = 0;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg && context.category && qstrcmp(context.category, "default") == 0) {
        QMutexLocker lock(&g_captureMutex);
        g_captured << message;
        return;
    }
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

DebugCapture::DebugCapture()
{
    QMutexLocker lock(&g_captureMutex);
    if (g_captureDepth++ == 0) {
        g_captured.clear();
        g_previous = qInstallMessageHandler(captureHandler);
    }
}

DebugCapture::~DebugCapture()
{
    QMutexLocker lock(&g_captureMutex);
    if (--g_captureDepth == 0)
        qInstallMessageHandler(g_previous);
}

QStringList DebugCapture::lines() const
{
    QMutexLocker lock(&g_captureMutex);
    return g_captured;
}

void DebugCapture::clear()
{
    QMutexLocker lock(&g_captureMutex);
    g_captured.clear();
}
