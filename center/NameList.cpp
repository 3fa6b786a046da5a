// Comma lists, strictly.
#include "center/NameList.h"

bool NameList::split(const QString& text, QStringList* items, QString* why) {
    // On failure the list keeps the items accepted before the bad one, so callers use it only
    // after true.
    items->clear();
    if (text.trimmed().isEmpty()) {
        *why = QStringLiteral("nothing after '='");
        return false;
    }
    // Empty parts are kept: "a,,b" gives three parts and "a," two, and the empty one is refused
    // below.
    for (const QString& raw : text.split(u',')) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) {
            *why = QStringLiteral("empty item in \"%1\"").arg(text);
            return false;
        }
        for (const QChar c : item) {
            if (c.isSpace()) {
                *why = QStringLiteral("\"%1\" holds a blank: separate items with commas").arg(item);
                return false;
            }
        }
        items->append(item);
    }
    return true;
}
