// Every caption of all seven pages fits its rectangle as its style lays it
// out, with the fonts installed here, under the offscreen platform, once its
// page has been shown.
#include "fake_sdk.h"
#include "test_support.h"

#include "window/captions.h"

#include <QCheckBox>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMap>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabWidget>
#include <QtTest>

namespace {

QString captionOf(const QWidget *widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return label->pixmap(Qt::ReturnByValue).isNull() ? label->text() : QString();
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text();
    if (const auto *group = qobject_cast<const QGroupBox *>(widget))
        return group->title();
    return QString();
}

// The room the widget's caption needs, as its own size hint (labels, check
// boxes, radio buttons, group box titles) or its style's contents rectangle
// (push buttons, whose hint has a minimum width of its own) reports it.
bool needsMoreRoom(const QWidget *widget, QString *why)
{
    if (const auto *push = qobject_cast<const QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
        const int needed = push->fontMetrics().size(Qt::TextShowMnemonic, push->text()).width();
        *why = QStringLiteral("text %1 px, contents %2 px").arg(needed).arg(contents.width());
        return needed > contents.width();
    }
    if (const auto *group = qobject_cast<const QGroupBox *>(widget)) {
        const int needed = group->minimumSizeHint().width();
        *why = QStringLiteral("title needs %1 px, box %2 px").arg(needed).arg(group->width());
        return needed > group->width();
    }
    const QSize hint = widget->sizeHint();
    *why = QStringLiteral("needs %1x%2, has %3x%4").arg(hint.width()).arg(hint.height()).arg(widget->width()).arg(
        widget->height());
    return hint.width() > widget->width();
}

} // namespace

class TestCaptions : public QObject {
    Q_OBJECT

private slots:
    void everyCaptionFits_data();
    void everyCaptionFits();
    void oneColumnOneFont();
    void layoutFontIsTheNarrowSansSerif();
    void applicationWideLayoutFontChangesNoFont();
};

void TestCaptions::everyCaptionFits_data()
{
    QTest::addColumn<QString>("objectName");
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    int rows = 0;
    for (const QWidget *widget : window.findChildren<QWidget *>()) {
        if (captionOf(widget).isEmpty() || widget->objectName().isEmpty())
            continue;
        QTest::newRow(qPrintable(widget->objectName())) << widget->objectName();
        ++rows;
    }
    // Labels, check boxes, radio buttons, group boxes and push buttons of all
    // seven pages: a form that lost its captions must not pass by having none.
    QVERIFY(rows > 100);
}

// Every page as a user meets it: shown, through the engineering view (a
// page's captions are fitted when it is first shown).
void showEveryPage(MainWindow &window)
{
    window.showAllPages();
    window.show();
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    for (int page = 0; page < tabs->count(); ++page)
        tabs->setCurrentIndex(page);
}

void TestCaptions::everyCaptionFits()
{
    QFETCH(QString, objectName);
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    showEveryPage(window);
    const auto *widget = window.findChild<QWidget *>(objectName);
    QVERIFY(widget);
    QString why;
    QVERIFY2(!needsMoreRoom(widget, &why), qPrintable(QStringLiteral("\"%1\": %2").arg(captionOf(widget), why)));
    QVERIFY2(widget->font().pointSizeF() >= captions::kSmallestPointSize,
             qPrintable(QStringLiteral("font %1 pt").arg(widget->font().pointSizeF())));
}

void TestCaptions::oneColumnOneFont()
{
    // Captions of one kind, in one parent, starting at one x read as one
    // column: a caption that had to shrink takes its neighbours with it.
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    showEveryPage(window);
    QMap<QString, QList<const QWidget *>> columns;
    for (const QWidget *widget : window.findChildren<QWidget *>()) {
        if (captionOf(widget).isEmpty() || widget->objectName().isEmpty())
            continue;
        const QString key = QStringLiteral("%1/%2/x=%3")
                                .arg(widget->parent()->objectName(), widget->metaObject()->className())
                                .arg(widget->x());
        columns[key] << widget;
    }
    int shrunk = 0;
    for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
        const QFont first = it.value().first()->font();
        if (first.pointSizeF() < captions::kLayoutPointSize || first.stretch() != QFont::Unstretched)
            shrunk += it.value().size();
        for (const QWidget *widget : it.value())
            QVERIFY2(widget->font().pointSizeF() == first.pointSizeF() && widget->font().stretch() == first.stretch(),
                     qPrintable(QStringLiteral("%1: \"%2\" at %3 pt, %4 %, \"%5\" at %6 pt, %7 %")
                                    .arg(it.key(), captionOf(it.value().first()))
                                    .arg(first.pointSizeF())
                                    .arg(first.stretch())
                                    .arg(captionOf(widget))
                                    .arg(widget->font().pointSizeF())
                                    .arg(widget->font().stretch())));
    }
    // The captions that do not fit at 8 pt are there to be shrunk, with their columns.
    for (const char *name : {"Ext Colorimetry :", "Audio Format :", "Firmware Version ( Capture) :"}) {
        bool found = false;
        for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
            for (const QWidget *widget : it.value()) {
                if (captionOf(widget).trimmed() == QLatin1String(name)) {
                    found = true;
                    QVERIFY2(it.value().size() > 1, name);
                }
            }
        }
        QVERIFY2(found, name);
    }
    QVERIFY(shrunk > 0);
}

void TestCaptions::layoutFontIsTheNarrowSansSerif()
{
    FakeSdk fake;
    SdkScope scope(&fake);
    MainWindow window;
    // The message line keeps the window's font: only captions that do not fit
    // get a smaller one.
    const QFont font = window.findChild<QLabel *>(QStringLiteral("LB_Message"))->font();
    QCOMPARE(font.pointSizeF(), captions::kLayoutPointSize);
    if (QFontDatabase().families().contains(QStringLiteral("Liberation Sans")))
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Liberation Sans"));
}

// Every named widget's font, with each page shown once (so its captions are
// fitted), in a window built under the application's font of the moment.
QMap<QString, QString> fontsOfEveryWidget()
{
    MainWindow window;
    showEveryPage(window);
    QMap<QString, QString> fonts;
    for (const QWidget *widget : window.findChildren<QWidget *>()) {
        // Qt's own parts ("qt_..."), such as a combo box's popup, are built
        // when first needed.
        if (!widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_")))
            fonts.insert(widget->objectName(), widget->font().toString() + QLatin1Char('/') +
                                                   QFontInfo(widget->font()).family());
    }
    fonts.insert(QStringLiteral("(window)"), window.font().toString());
    return fonts;
}

void TestCaptions::applicationWideLayoutFontChangesNoFont()
{
    // The program sets the layout font application-wide before the window
    // exists, and the window then takes it from there rather than setting its
    // own: every widget must end with the font it gets when the window sets it.
    FakeSdk fake;
    SdkScope scope(&fake);
    const QFont before = QApplication::font();
    QVERIFY(before != captions::layoutFont());
    const QMap<QString, QString> ownFont = fontsOfEveryWidget();
    QApplication::setFont(captions::layoutFont());
    const QMap<QString, QString> inherited = fontsOfEveryWidget();
    QApplication::setFont(before);
    QVERIFY(ownFont.size() > 100);
    QCOMPARE(inherited.keys(), ownFont.keys());
    for (auto it = ownFont.cbegin(); it != ownFont.cend(); ++it)
        QVERIFY2(inherited.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1: %2, not %3").arg(it.key(), inherited.value(it.key()), it.value())));
}

QTEST_MAIN(TestCaptions)
#include "test_captions.moc"
