// The window's font and the fit of its captions. The geometry was drawn for a
// narrow 8 pt sans-serif; off Windows the window asks for one of that width,
// and a caption that still does not fit its rectangle gets a slightly smaller
// font rather than being cut, together with the captions of its column.
#pragma once

#include <QFont>

QT_BEGIN_NAMESPACE
class QWidget;
QT_END_NAMESPACE

namespace captions {

constexpr double kLayoutPointSize = 8.0;
constexpr double kSmallestPointSize = 7.0;
constexpr double kShrinkStep = 0.5;
// Percent of the normal width, for captions that do not fit even at 7 pt.
constexpr int kStretchStep = 5;
constexpr int kNarrowestStretch = 85;

// The font the layout was drawn for: Liberation Sans (metric-compatible with
// Arial) where it is installed, else Arial, else the system's sans-serif, at
// 8 pt.
QFont layoutFont();

// Whether `widget`'s caption (label text, button text, group box title)
// fits the rectangle its style draws it in. Widgets without a caption fit.
bool captionFits(const QWidget *widget);

// Gives every column of captions under `root` (of one kind, in one parent, at
// one x) in which a caption does not fit one smaller font for the whole
// column, half a point smaller at a time, never below 7 pt; a column that
// still does not fit is then set narrower, 5 % at a time, never below 85 %.
void fitCaptions(QWidget *root);
// The same for one widget.
void fitCaption(QWidget *widget);
// The same for the widgets under `root` that are not under `except`.
void fitCaptionsOutside(QWidget *root, const QWidget *except);

// Fits the captions of `page` when it is first shown (before it is painted):
// the pages out of the tab bar, and those behind the current one, cost
// nothing at start-up.
void fitCaptionsWhenFirstShown(QWidget *page);

} // namespace captions
