#include "window/captions.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QtMath>

#include <map>
#include <tuple>

namespace captions {

QFont layoutFont()
{
    // Where Liberation Sans is missing, font matching falls back through the
    // substitutes below, then to the system's sans-serif, without the cost of
    // listing every installed family at start-up.
    QFont::insertSubstitutions(QStringLiteral("Liberation Sans"), {QStringLiteral("Arial")});
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(kLayoutPointSize);
    return font;
}

bool captionFits(const QWidget *widget)
{
    // Push buttons have a minimum width in their size hint that has nothing
    // to do with the text, so their text is held against the rectangle the
    // style draws it in.
    if (const auto *push = qobject_cast<const QPushButton *>(widget)) {
        if (push->text().isEmpty())
            return true;
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
        return QFontMetrics(push->font()).size(Qt::TextShowMnemonic, push->text()).width() <= contents.width();
    }
    if (const auto *group = qobject_cast<const QGroupBox *>(widget))
        return group->title().isEmpty() || group->minimumSizeHint().width() <= group->width();
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        if (label->text().isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull())
            return true;
        // What the label's size hint computes, without laying the text out:
        // the advance rounded up, plus the margins and indent around it.
        const QFontMetricsF metrics(label->font());
        const QMargins margins = label->contentsMargins();
        int indent = label->indent();
        if (indent < 0 && label->frameWidth() > 0)
            indent = QFontMetrics(label->font()).horizontalAdvance(QLatin1Char('x')) / 2 - label->margin();
        const int room = label->width() - margins.left() - margins.right() - 2 * label->margin() - qMax(indent, 0);
        return qCeil(metrics.horizontalAdvance(label->text())) <= room;
    }
    // Check boxes and radio buttons: indicator, spacing and text, as the
    // style sizes them.
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text().isEmpty() || button->sizeHint().width() <= button->width();
    return true;
}

namespace {

bool allFit(const QList<QWidget *> &widgets)
{
    for (const QWidget *widget : widgets) {
        if (!captionFits(widget))
            return false;
    }
    return true;
}

void setFontOf(const QList<QWidget *> &widgets, const QFont &font)
{
    for (QWidget *widget : widgets)
        widget->setFont(font);
}

// Gives the widgets one font, the largest of the steps at which each of
// them fits: half a point smaller at a time, never below 7 pt, then (a
// caption too long even at 7 pt: glyph advances round up to whole pixels at
// small sizes) a little narrower, never smaller.
void fitTogether(const QList<QWidget *> &widgets)
{
    if (widgets.isEmpty() || allFit(widgets))
        return;
    QFont font = widgets.first()->font();
    while (!allFit(widgets) && font.pointSizeF() - kShrinkStep >= kSmallestPointSize) {
        font.setPointSizeF(font.pointSizeF() - kShrinkStep);
        setFontOf(widgets, font);
    }
    for (int stretch = QFont::Unstretched - kStretchStep; !allFit(widgets) && stretch >= kNarrowestStretch;
         stretch -= kStretchStep) {
        font.setStretch(stretch);
        setFontOf(widgets, font);
    }
}

bool hasCaption(const QWidget *widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return !label->text().isEmpty() && label->pixmap(Qt::ReturnByValue).isNull();
    if (const auto *group = qobject_cast<const QGroupBox *>(widget))
        return !group->title().isEmpty();
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        return !button->text().isEmpty();
    return false;
}

// Captions of one column: of one kind, side by side in one parent, starting
// at one x. Neighbours read as one list only in one size.
struct ColumnKey {
    const QObject *parent;
    const char *kind;
    int x;
    bool operator<(const ColumnKey &other) const
    {
        return std::tie(parent, kind, x) < std::tie(other.parent, other.kind, other.x);
    }
};

void fitColumns(const QList<QWidget *> &widgets)
{
    std::map<ColumnKey, QList<QWidget *>> columns;
    for (QWidget *widget : widgets) {
        if (hasCaption(widget))
            columns[{widget->parent(), widget->metaObject()->className(), widget->x()}] << widget;
    }
    for (const auto &column : columns)
        fitTogether(column.second);
}

} // namespace

void fitCaption(QWidget *widget)
{
    fitTogether({widget});
}

void fitCaptions(QWidget *root)
{
    fitColumns(root->findChildren<QWidget *>());
}

void fitCaptionsOutside(QWidget *root, const QWidget *except)
{
    QList<QWidget *> outside;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (widget != except && !except->isAncestorOf(widget))
            outside << widget;
    }
    fitColumns(outside);
}

namespace {
class FitOnFirstShow : public QObject {
public:
    explicit FitOnFirstShow(QWidget *page) : QObject(page) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched == parent()) {
            fitCaptions(static_cast<QWidget *>(watched));
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};
} // namespace

void fitCaptionsWhenFirstShown(QWidget *page)
{
    page->installEventFilter(new FitOnFirstShow(page));
}

} // namespace captions
