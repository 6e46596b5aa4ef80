// How long long work has left, from the percents it has reported: the rate
// between the first percent above 0 and the latest one, so that a pause
// before the work moves (the MCU's reset before its first packet) does not
// count as work. Nothing is told until the points can tell it: at least
// kMinPercentPoints percent of progress over at least kMinMs.
#pragma once

#include <QString>
#include <QtGlobal>

namespace firmware {

class ProgressEstimate {
public:
    static constexpr int kMinPercentPoints = 3;
    static constexpr qint64 kMinMs = 1000;

    // The work stood at `percent` (0 to 100; below 0: not known) `ms` after
    // some fixed start. A percent below the last one starts the count again.
    void add(qint64 ms, int percent);

    // Whole seconds left, or -1 while the points are too few to tell.
    qint64 secondsLeft() const;

    // "2:35 left", or empty while the points are too few to tell.
    QString text() const;

private:
    bool m_started = false;
    qint64 m_firstMs = 0;
    int m_firstPercent = 0;
    qint64 m_lastMs = 0;
    int m_lastPercent = 0;
};

} // namespace firmware
