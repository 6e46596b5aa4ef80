// The board's label, scanned by the operator before the unit starts (a
// barcode scanner types it and presses Enter), and what a scan must be to be
// taken.
#pragma once

#include <QString>

#include <map>

namespace station {

// The scan a plan asks for before each unit; the value is recorded with the unit.
struct ScanPlan {
    QString label;   // what the operator scans: "Board ID" (the English one, else the first given)
    QString pattern; // the whole scan must match it
    std::map<QString, QString> labels; // by language ("en", "zh_CN"), where the plan gives them so

    // The label in `language` ("zh_CN", or its "zh"), else `label`.
    QString labelFor(const QString &language) const;
};

// The longest scan taken: a board's label, far below what a record line holds.
constexpr int kScanMaxLength = 128;

// Why `pattern` is no regular expression ("missing closing parenthesis at
// offset 3"), or an empty text when it is one.
QString scanPatternProblem(const QString &pattern);

// Why `value` is refused as the scan of `scan` (empty text, control
// characters, too long, or not matching the pattern), or an empty text when it
// is taken. The value is taken as scanned, without its surrounding blanks.
QString scanProblem(const ScanPlan &scan, const QString &value);

// The scan as it is recorded: the value without its surrounding blanks.
QString scanValue(const QString &scanned);

} // namespace station
