// The lists of the Center's ACCESS and NODES lines ("alpha, beta, gamma"): items separated by
// commas, blanks around them ignored. An empty item ("a,,b") or two words in one item ("a b",
// where a comma was meant) is an error, never silently taken. Owns nothing.
#pragma once

#include <QString>
#include <QStringList>

class NameList {
public:
    // The items of `text`, each trimmed. False with *why set (what is wrong, without where) on
    // an empty list, an empty item or an item holding a blank.
    static bool split(const QString& text, QStringList* items, QString* why);
};
