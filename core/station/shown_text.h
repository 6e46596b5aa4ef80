// Text that came from a file or a store (a key file's name, a binding's host)
// as it may be shown: on a terminal a control character could be the start of
// an escape sequence.
#pragma once

#include <QChar>
#include <QString>

namespace station {

// A control or format character (C0, DEL, C1, bidirectional marks...).
bool isControlCharacter(QChar c);

// `text` with each control character replaced by '?'.
QString shownText(const QString &text);

} // namespace station
