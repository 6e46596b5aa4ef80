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

void fitCaption(QWidget *widget)
{
    if (captionFits(widget))
        return;
    QFont font = widget->font();
    while (!captionFits(widget) && font.pointSizeF() - kShrinkStep >= kSmallestPointSize) {
        font.setPointSizeF(font.pointSizeF() - kShrinkStep);
        widget->setFont(font);
    }
    // A caption too long even at 7 pt (glyph advances round up to whole
    // pixels at small sizes) is set a little narrower, never smaller.
    for (int stretch = QFont::Unstretched - kStretchStep; !captionFits(widget) && stretch >= kNarrowestStretch;
         stretch -= kStretchStep) {
        font.setStretch(stretch);
        widget->setFont(font);
    }
}

void fitCaptions(QWidget *root)
{
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets)
        fitCaption(widget);
}

void fitCaptionsOutside(QWidget *root, const QWidget *except)
{
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (widget != except && !except->isAncestorOf(widget))
            fitCaption(widget);
    }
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
