// How one device operation ended: a status callers decide by, the values it
// read, and the device's text for that end. The texts are the device's own
// words (the window shows them on its message line, uvccap prints them, the
// station puts them in a step's result), so each is spelled once, beside the
// SDK call it reports.
#pragma once

#include <QString>

namespace ops {

enum class Status {
    Done,    // the SDK call succeeded
    Refused, // the SDK call returned a failure
    NotSent, // the input cannot reach the device: no SDK call was made
};

struct Outcome {
    Status status = Status::Done;
    QString text; // empty where the operation has no word for this end

    bool ok() const { return status == Status::Done; }
};

template <typename T> struct Reading {
    Status status = Status::Done;
    T value{}; // meaningful only when ok()
    QString text;

    bool ok() const { return status == Status::Done; }
};

inline Outcome outcomeOf(int sdkResult, const QString &doneText, const QString &failText)
{
    return sdkResult == 0 ? Outcome{Status::Done, doneText} : Outcome{Status::Refused, failText};
}

template <typename T> Reading<T> readingOf(int sdkResult, const T &value, const QString &failText)
{
    return sdkResult == 0 ? Reading<T>{Status::Done, value, QString()} : Reading<T>{Status::Refused, T{}, failText};
}

} // namespace ops
