// The Center's operator log: one line per event on standard output, always written (with or
// without "-D119"), as "<UTC time> event=<name> key=value ...". Owns nothing.
#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <utility>

class CenterLog {
public:
    using Field = std::pair<const char*, QString>;

    static void event(const char* name, std::initializer_list<Field> fields = {});
    // An event that a peer can repeat at will (junk frames, refusals): folded per (name, peer),
    // so a flood writes its first few lines and then one "folded" line per interval with the
    // count of lines held back.
    static void peerEvent(const QString& peer, const char* name,
                          std::initializer_list<Field> fields = {});
    // Writes the "folded" lines of the intervals ended by `nowMs` (a monotonic time); runs by
    // itself on a timer while anything is folded, and tests call it to move time on.
    static void flushFolded(qint64 nowMs);
    static qint64 monotonicMs();
    // Tests: every fold in progress is forgotten, unreported.
    static void forgetFolded();
    // The line event() writes, without the time stamp and the line end (for tests).
    static QByteArray formatLine(const char* name, std::initializer_list<Field> fields);
    // A value as it appears in a line: control characters escaped, and quoted when it is empty
    // or holds a blank, a quote or '=', so that no value can forge another field.
    static QByteArray fieldValue(const QString& text);

    // The steps of each set-up, which an operator needs only to follow sessions one by one:
    // written with "-D119" (and in tests), not otherwise, so that a busy Center writes two
    // lines per session. Callers check it before they build the fields.
    static bool detailed();
    static void setDetailed(bool on);

    // Tests: every line is also appended here while set.
    static void setCapture(QByteArray* buffer);
};
