/*
 * Masks control and format characters one for one, so the shown text keeps its length.
 */
#include "core/station/shown_text.h"

#include <algorithm>

namespace station {

bool isControlCharacter(QChar c)
{
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
}

QString shownText(const QString &text)
{
    // Works on a copy; `text` itself stays unmasked.
    QString shown = text;
    std::replace_if(shown.begin(), shown.end(), isControlCharacter, QLatin1Char('?'));
    return shown;
}

} // namespace station
