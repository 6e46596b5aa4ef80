// What the station can measure on a unit, and the limits a plan sets on them.
// A limit is an exact number, an inclusive range, or one of the texts the
// pages show for a decoded code.
#pragma once

#include "core/station/plan_problem.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

namespace station {

struct Limit {
    enum class Kind { Exact, Range, Text };
    QString name; // "rx.v_freq_hz"
    Kind kind = Kind::Exact;
    double low = 0;  // the exact value when Kind::Exact
    double high = 0;
    QString text;
};

// Every name that can be measured with what it takes, one line each
// ("rx.v_freq_hz  number, Hz", "rx.scan  text: progressive, interlace").
QStringList measurableNames();

// The limits of the plan's "checks" object; each wrong group, name or limit
// adds a problem about "checks".
std::vector<Limit> parseChecks(const QJsonObject &groups, QVector<PlanProblem> &problems);

// Reads the open device and measures each limited value. Each entry is
// {"name", "value", "expected" or "low" and "high", "outcome"}; a value that
// cannot be read (no input signal, a failed read) is null and fails.
// `outOfLimits` gets the name of each failed measurement.
QJsonArray measure(const std::vector<Limit> &limits, QStringList *outOfLimits);

} // namespace station
