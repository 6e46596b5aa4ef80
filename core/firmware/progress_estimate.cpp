/*
 * Keeps just the first counted report and the latest one, and projects the average rate between
 * them onto the percent still missing.
 */
#include "core/firmware/progress_estimate.h"

namespace firmware {

void ProgressEstimate::add(qint64 ms, int percent)
{
    if (percent < 0 || percent > 100)
        return;
    // After 60, a report of 5 becomes the new first point.
    if (m_started && percent < m_lastPercent)
        m_started = false;
    if (!m_started) {
        // Time at 0 % is a pause before the work, not a rate of it.
        if (percent == 0)
            return;
        m_started = true;
        m_firstMs = ms;
        m_firstPercent = percent;
    }
    m_lastMs = ms;
    m_lastPercent = percent;
}

qint64 ProgressEstimate::secondsLeft() const
{
    const int done = m_lastPercent - m_firstPercent;
    const qint64 spent = m_lastMs - m_firstMs;
    if (!m_started || m_lastPercent >= 100 || done < kMinPercentPoints || spent < kMinMs)
        return -1;
    // From 10 % to 20 % in 5000 ms: 5000 * 80 / 10 / 1000 = 40 seconds.
    return spent * (100 - m_lastPercent) / done / 1000;
}

QString ProgressEstimate::text() const
{
    const qint64 left = secondsLeft();
    if (left < 0)
        return QString();
    return QStringLiteral("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

} // namespace firmware
