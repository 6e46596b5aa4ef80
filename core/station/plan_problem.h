// A problem of a station plan, with the key it is about, so that a caller can
// tell problems apart without reading their words.
#pragma once

#include <QString>

namespace station {

struct PlanProblem {
    QString key;    // the plan's key: "serial", "checks"; empty: the plan as a whole (unreadable, no JSON object)
    QString member; // within the key: "width", "rx.h_active", an EDID slot; empty: the key itself
    QString text;   // as the operator reads it
};

} // namespace station
