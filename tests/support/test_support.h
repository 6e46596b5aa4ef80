// Helpers shared by the suites: installing a fake SDK, answering modal
// dialogs, capturing Qt's debug output, reaching widgets by object name.
#pragma once

#include "window/mainwindow.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>

namespace device {
class Sdk;
}

// Puts an SDK in for the lifetime of the scope and resets the process-wide
// connection state (stored IDs), so each test starts like a fresh process.
class SdkScope {
public:
    explicit SdkScope(device::Sdk *sdk);
    ~SdkScope();
    SdkScope(const SdkScope &) = delete;
    SdkScope &operator=(const SdkScope &) = delete;
};

// The widget of the window with this object name; fails the test when absent.
template <typename T> T *widget(QWidget &window, const char *name)
{
    T *found = window.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// Answers the next modal dialog from the event loop: a file dialog gets
// `path` selected and accepted (an empty path cancels it); a message box is
// recorded and closed with its default button.
class DialogAnswerer {
public:
    DialogAnswerer() = default;
    ~DialogAnswerer();
    void answerFileDialog(const QString &path);
    void closeMessageBox();

    bool answered() const { return m_answered; }
    QString title() const { return m_title; }
    QString text() const { return m_text; }
    int dialogCount() const { return m_count; }

private:
    void arm(bool fileDialog, const QString &path);
    bool m_answered = false;
    int m_count = 0;
    QString m_title;
    QString m_text;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Collects what goes to Qt's debug output in the default category while it lives.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    QStringList lines() const;
    void clear();
};

// Waits (running the event loop) until `condition` holds or `timeoutMs` passes.
template <typename F> bool waitUntil(F condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// The table of a VID or PID field left blank (columns "field" and "text"):
// empty, spaces only, a tab.
inline void addBlankIdFieldRows()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty VID") << QStringLiteral("Edit_VID") << QStringLiteral("");
    QTest::newRow("blank VID") << QStringLiteral("Edit_VID") << QStringLiteral("   ");
    QTest::newRow("empty PID") << QStringLiteral("Edit_PID") << QStringLiteral("");
    QTest::newRow("tab PID") << QStringLiteral("Edit_PID") << QStringLiteral("\t");
}
