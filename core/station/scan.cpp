/*
 * Decides whether an operator's scan is taken: scanProblem() trims it, then checks for emptiness,
 * length, control characters and the plan's pattern in that order, and the first failure gives the
 * message.
 */
#include "core/station/scan.h"

#include "core/station/shown_text.h"

#include <QRegularExpression>

namespace station {

QString ScanPlan::labelFor(const QString &language) const
{
    // For "zh_CN" this tries "zh_CN", then "zh"; with neither in the map, the plain label answers.
    for (const QString &name : {language, language.section(QLatin1Char('_'), 0, 0)})
        if (const auto found = labels.find(name); found != labels.end())
            return found->second;
    return label;
}

QString scanPatternProblem(const QString &pattern)
{
    const QRegularExpression expression(pattern);
    if (expression.isValid())
        return QString();
    return QStringLiteral("%1 at offset %2").arg(expression.errorString()).arg(expression.patternErrorOffset());
}

QString scanValue(const QString &scanned)
{
    return scanned.trimmed();
}

QString scanProblem(const ScanPlan &scan, const QString &scanned)
{
    // Trimmed first, so a trailing tab or newline neither counts toward the length nor is refused
    // as a control character.
    const QString value = scanValue(scanned);
    if (value.isEmpty())
        return QStringLiteral("nothing was scanned: scan the %1").arg(scan.label);
    if (value.size() > kScanMaxLength)
        return QStringLiteral("the %1 is %2 characters long; a scan is at most %3").arg(scan.label).arg(value.size()).arg(kScanMaxLength);
    for (const QChar c : value) {
        if (!isControlCharacter(c))
            continue;
        return QStringLiteral("the %1 \"%2\" holds a control character (U+%3)")
            .arg(scan.label, shownText(value))
            .arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
    }
    // Anchored: a pattern without ^ and $ must not take a label that only
    // contains a right one.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(scan.pattern));
    // An invalid pattern matches nothing, so every scan would be refused here;
    // scanPatternProblem() is what tells that case apart.
    if (!expression.match(value).hasMatch())
        return QStringLiteral("\"%1\" is not a %2: it does not match %3").arg(value, scan.label, scan.pattern);
    return QString();
}

} // namespace station
