// INI profile files: loading with a size cap, scanning lines in the file's own encoding, editing
// one line in place and the atomic replacement. Owns no state between calls.
#include "platform/ProfileFile.h"

#include "platform/Trace.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads and edits INI files as raw bytes addressed by offset, so that text outside the edited line
// is never re-encoded. Readers walk the loaded bytes with nextLine() and parseLine(), either for
// one key through locate() or for a whole section. A write uses the same locate() to find its
// place, splices the new text in and swaps the result in through a temporary file. Reads treat a
// file that cannot be loaded as one without the key, whereas a write refuses it unless the file
// simply does not exist.
enum class Encoding { Utf8, Utf16Le, Utf16Be };

// The bytes of one file and how to read them as text.
struct Content {
    QByteArray bytes;
    Encoding encoding = Encoding::Utf8;
    qsizetype bodyStart = 0; // after the byte-order mark
    qsizetype bodyEnd = 0;   // whole code units only: an odd last byte of UTF-16 is no text

    int unitSize() const { return encoding == Encoding::Utf8 ? 1 : 2; }
    // The index must lie on a unit boundary below bodyEnd, as UTF-16 also reads the byte after it.
    // For UTF-8 this is a single byte, not a character, which is enough to find CR and LF: neither
    // occurs inside a multi-byte sequence.
    char16_t unitAt(qsizetype i) const {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (encoding == Encoding::Utf8)
            return b0;
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return encoding == Encoding::Utf16Le ? char16_t(b0 | b1 << 8) : char16_t(b0 << 8 | b1);
    }
};

struct Loaded {
    enum Status { Ok, Missing, Failed } status = Missing;
    QByteArray failure; // why, when Failed
    mode_t mode = 0;    // permission bits, when Ok
    Content content;
};

// One line of a file, as byte offsets into Content::bytes and as text without its line end.
struct LineRef {
    qsizetype start = 0;
    qsizetype contentEnd = 0; // before CR LF
    qsizetype end = 0;        // after the line end
    bool terminated = false;
    bool crlf = false;
    QString text;
};

// Where a key stands: its line, or where a write would add it.
struct Location {
    bool keyFound = false;
    LineRef keyLine;
    QString keyName; // as spelled in the file
    QString value;
    bool sectionFound = false;
    qsizetype insertAt = 0; // after the first matching section's last key line or its header
};

// Closes the descriptor on each return path of load(), so nothing there may close it by hand.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

QByteArray errnoText(int error) {
    return QByteArray(std::strerror(error));
}

Content decode(QByteArray bytes) {
    Content c;
    c.bytes = std::move(bytes);
    if (c.bytes.startsWith("\xEF\xBB\xBF")) {
        c.bodyStart = 3;
    } else if (c.bytes.startsWith("\xFF\xFE")) {
        c.encoding = Encoding::Utf16Le;
        c.bodyStart = 2;
    } else if (c.bytes.startsWith("\xFE\xFF")) {
        c.encoding = Encoding::Utf16Be;
        c.bodyStart = 2;
    }
    const int unit = c.unitSize();
    // Integer division drops an incomplete last unit: 7 bytes of UTF-16 with a 2-byte mark give 2
    // + 5 / 2 * 2 = 6, leaving the last byte outside the body.
    c.bodyEnd = c.bodyStart + (c.bytes.size() - c.bodyStart) / unit * unit;
    return c;
}

// Reads at most maxFileSize bytes. O_NONBLOCK and the regular-file check keep a FIFO or a device
// at the path from hanging the caller.
Loaded load(const QString& path) {
    Loaded out;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Only a file that does not exist counts as Missing, which lets a write create it. Other
        // errors, such as a denied permission, must stay Failed or the write would replace
        // contents it never saw.
        out.status = errno == ENOENT ? Loaded::Missing : Loaded::Failed;
        out.failure = errnoText(errno);
        return out;
    }
    const FdCloser closer{fd};
    // Set ahead of the checks so that an early return reports failure; Ok is assigned only once
    // the whole file is in memory.
    out.status = Loaded::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.failure = errnoText(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.failure = "not a regular file";
        return out;
    }
    QByteArray bytes;
    char chunk[65536];
    // The loop may run up to one chunk past the cap, so that the check after it can tell a file of
    // exactly maxFileSize bytes, which is accepted, from a longer one.
    while (bytes.size() <= ProfileFile::maxFileSize) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.failure = errnoText(errno);
            return out;
        }
        if (n == 0)
            break;
        bytes.append(chunk, n);
    }
    if (bytes.size() > ProfileFile::maxFileSize) {
        out.failure = errnoText(EFBIG);
        return out;
    }
    out.status = Loaded::Ok;
    out.mode = st.st_mode & 07777;
    out.content = decode(std::move(bytes));
    return out;
}

QString decodeRange(const Content& c, qsizetype from, qsizetype to) {
    if (c.encoding == Encoding::Utf8)
        return QString::fromUtf8(c.bytes.constData() + from, to - from);
    QString s(static_cast<qsizetype>((to - from) / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        s[i] = QChar(c.unitAt(from + 2 * i));
    return s;
}

// Adds no byte-order mark, since the result is spliced into a file that has its own. "A" becomes
// 41 00 in little-endian and 00 41 in big-endian order.
QByteArray encode(const Content& c, const QString& s) {
    if (c.encoding == Encoding::Utf8)
        return s.toUtf8();
    QByteArray out;
    out.reserve(s.size() * 2);
    for (const QChar ch : s) {
        const char hi = static_cast<char>(ch.unicode() >> 8);
        const char lo = static_cast<char>(ch.unicode() & 0xff);
        out.append(c.encoding == Encoding::Utf16Le ? lo : hi);
        out.append(c.encoding == Encoding::Utf16Le ? hi : lo);
    }
    return out;
}

// Steps through the body one line per call, with pos moved past the line end. For "A=1\r\n" at
// offset 0 the line break is found at 4, so contentEnd is 3 and end is 5. A last line without a
// line end is still returned, with terminated false.
bool nextLine(const Content& c, qsizetype& pos, LineRef& line) {
    if (pos >= c.bodyEnd)
        return false;
    const int unit = c.unitSize();
    qsizetype i = pos;
    while (i < c.bodyEnd && c.unitAt(i) != u'\n')
        i += unit;
    line.start = pos;
    line.terminated = i < c.bodyEnd;
    line.end = line.terminated ? i + unit : i;
    line.crlf = i > pos && c.unitAt(i - unit) == u'\r';
    line.contentEnd = line.crlf ? i - unit : i;
    line.text = decodeRange(c, line.start, line.contentEnd);
    pos = line.end;
    return true;
}

// The line end for added lines: the style of the file's first line end.
QString newlineOf(const Content& c) {
    qsizetype pos = c.bodyStart;
    LineRef line;
    if (nextLine(c, pos, line) && line.terminated)
        return line.crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    return c.encoding == Encoding::Utf8 ? QStringLiteral("\n") : QStringLiteral("\r\n");
}

bool isBlank(QChar ch) {
    return ch == u' ' || ch == u'\t';
}

QStringView trimBlanks(QStringView s) {
    while (!s.isEmpty() && isBlank(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && isBlank(s.back()))
        s.chop(1);
    return s;
}

bool sameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

enum class LineKind { Other, Section, Key };

// The views point into the text given to parseLine(). The next call of nextLine() replaces that
// text, so whatever must outlast the line has to be copied first.
struct Entry {
    LineKind kind = LineKind::Other;
    QStringView name;
    QStringView value;
};

Entry parseLine(QStringView text) {
    const QStringView t = trimBlanks(text);
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        // A header without its closing bracket takes the rest of the line as its name, and text
        // after a closing bracket is ignored: "[SYSTEM" and "[ SYSTEM ] x" both name SYSTEM.
        return {LineKind::Section, trimBlanks(t.mid(1, close < 0 ? -1 : close - 1)), {}};
    }
    const qsizetype eq = t.indexOf(u'=');
    if (t.startsWith(u';') || eq < 0)
        return {};
    // The first equals sign splits the line, so "A=b=c" has the value "b=c". A line such as "=5"
    // is a key with an empty name, which readSection() filters out.
    return {LineKind::Key, trimBlanks(t.first(eq)), trimBlanks(t.sliced(eq + 1))};
}

QString unquote(QStringView value) {
    // The length check keeps a lone quote from being taken for both ends of a pair. Just one pair
    // is removed, which undoes what storedForm() adds.
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
        value = value.sliced(1, value.size() - 2);
    return value.toString();
}

QString cutToMax(QString s) {
    if (s.size() > ProfileFile::maxValueLength) {
        s.truncate(ProfileFile::maxValueLength);
        if (s.back().isHighSurrogate()) // never hand out half a character
            s.chop(1);
    }
    return s;
}

// Searches every section of the given name, and the first matching key wins. The insertion point
// follows only the first such section, after its last key line: in "[A]\nX=1\n\n[B]\n" a new key
// for A goes to offset 8, ahead of the blank line.
Location locate(const Content& c, QStringView section, QStringView key) {
    Location loc;
    bool inMatching = false;
    bool inFirst = false;
    qsizetype pos = c.bodyStart;
    LineRef line;
    while (nextLine(c, pos, line)) {
        const Entry e = parseLine(line.text);
        if (e.kind == LineKind::Section) {
            inMatching = sameName(e.name, section);
            // Relies on sectionFound still being false at the first matching header; a later
            // header of the same name is searched but no longer moves insertAt.
            inFirst = inMatching && !loc.sectionFound;
            if (inFirst) {
                loc.sectionFound = true;
                loc.insertAt = line.end;
            }
        } else if (e.kind == LineKind::Key && inMatching) {
            if (sameName(e.name, key)) {
                loc.keyFound = true;
                loc.keyName = e.name.toString();
                loc.value = unquote(e.value);
                loc.keyLine = line;
                return loc;
            }
            if (inFirst)
                loc.insertAt = line.end;
        }
    }
    return loc;
}

// No value means that the file could not be loaded or the key is not there. A key written as
// "NAME=" is found and yields an empty text, so the caller's default does not apply.
std::optional<QString> lookup(const QString& path, const QString& section, const QString& key) {
    const Loaded file = load(path);
    if (file.status != Loaded::Ok)
        return std::nullopt;
    const Location loc = locate(file.content, trimBlanks(section), trimBlanks(key));
    if (!loc.keyFound)
        return std::nullopt;
    return loc.value;
}

// Reads an optional sign and the digits after it and ignores the rest: "12abc" gives 12 and "abc"
// gives 0.
int leadingInt(QStringView v) {
    qsizetype i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
        negative = v[i] == u'-';
        ++i;
    }
    // Unsigned arithmetic makes an overlong number wrap instead of overflowing a signed type:
    // 4294967297 gives 1. For "-5" the subtraction from 0 gives 4294967291, which converts to -5.
    quint32 n = 0;
    for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i)
        n = n * 10u + (v[i].unicode() - u'0');
    return static_cast<int>(negative ? 0u - n : n);
}

// Expects a trimmed name. It refuses what parseLine() would read differently: a leading semicolon
// makes a comment, a leading bracket a header, a closing bracket ends a section name and an equals
// sign ends a key.
bool validName(QStringView name) {
    if (name.isEmpty() || name.startsWith(u';') || name.startsWith(u'['))
        return false;
    for (const QChar ch : name) {
        if (ch.unicode() < 0x20 || ch == u']' || ch == u'=')
            return false;
    }
    return true;
}

// Control characters become blanks because a line break inside a value would start a new line of
// the file. Quotes go around values whose ends would otherwise be lost to trimming or unquoting: a
// value already in quotes gets a second pair, and unquote() removes only that one.
QString storedForm(const QString& value) {
    QString v = value;
    for (QChar& ch : v) {
        if (ch.unicode() < 0x20)
            ch = u' ';
    }
    if (!v.isEmpty() &&
        (isBlank(v.front()) || isBlank(v.back()) || v.front() == u'"' || v.back() == u'"'))
        return u'"' + v + u'"';
    return v;
}

QByteArray edited(const Content& c, const Location& loc, QStringView section, QStringView key,
                  const QString& value) {
    if (loc.keyFound) {
        // The line keeps its own line end and the file's spelling of the key, but blanks around
        // the name and the equals sign go: "  Port = 1\r\n" set to 2 becomes "Port=2\r\n".
        return c.bytes.first(loc.keyLine.start) + encode(c, loc.keyName + u'=' + value) +
               c.bytes.sliced(loc.keyLine.contentEnd);
    }
    const QString nl = newlineOf(c);
    QString lines;
    if (!loc.sectionFound)
        lines = u'[' + section.toString() + u']' + nl;
    lines += key.toString() + u'=' + value + nl;
    const qsizetype at = loc.sectionFound ? loc.insertAt : c.bodyEnd;
    // Adding Y=2 to "[A]\nX=1" inserts at offset 7, where the preceding unit is "1", so a line end
    // goes first and the result is "[A]\nX=1\nY=2\n". The comparison with bodyStart keeps an empty
    // body from reading in front of itself.
    if (at > c.bodyStart && c.unitAt(at - c.unitSize()) != u'\n')
        lines.prepend(nl); // the file's last line had no line end
    return c.bytes.first(at) + encode(c, lines) + c.bytes.sliced(at);
}

// A symlinked settings file stays a symlink: its target is the file replaced.
QString writeTarget(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink()) {
        // A rename onto the link's own path would replace the link. The canonical path is empty
        // when the link's target does not exist, and then the given path is used as it is.
        const QString real = info.canonicalFilePath();
        if (!real.isEmpty())
            return real;
    }
    return path;
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    // write() may take only part of the data, so each round goes on from what has been written so
    // far.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// The rename changes the directory and not the file, so the directory needs its own fsync for the
// new name to last through a power loss.
void syncDirectory(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd); // the rename is already done; a directory that cannot sync changes nothing
    ::close(fd);
}

// Writes data to a new file beside the target and renames it over the target, so a crash
// leaves either the old or the new file, never a half-written one. New files get 0666 & ~umask.
bool replaceFile(const QString& path, const QByteArray& data, std::optional<mode_t> keepMode,
                 QByteArray* failure) {
    const QFileInfo target(writeTarget(path));
    const QByteArray finalName = QFile::encodeName(target.filePath());
    QByteArray tempName;
    int fd = -1;
    // Only a name that is already taken is worth another random suffix; any other error would
    // recur, so it ends the loop. O_EXCL guarantees a new file, and it lies in the target's
    // directory because rename() cannot cross file systems.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const QString name = target.path() + QStringLiteral("/.") + target.fileName() +
                             QStringLiteral(".tmp") +
                             QString::number(QRandomGenerator::global()->generate(), 36);
        tempName = QFile::encodeName(name);
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *failure = errnoText(errno);
        return false;
    }
    // The steps run in this order and stop at the first failure. The data must be synced before
    // the rename, or a crash could leave the final name on a file whose contents never reached the
    // disk.
    bool ok = (!keepMode || ::fchmod(fd, *keepMode) == 0) && writeAll(fd, data) && ::fsync(fd) == 0;
    // Saved at once, since close() and unlink() may overwrite errno. A close() error is recorded
    // only if nothing failed before it, so the first cause is the one reported.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tempName.constData(), finalName.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempName.constData());
        *failure = errnoText(error);
        return false;
    }
    syncDirectory(target.path());
    return true;
}

// Returns false in every case, so that writeString() can trace and leave in one statement. The
// trace names path, section and key but not the value.
bool writeFailed(const QString& path, const QString& section, const QString& key,
                 const QByteArray& why) {
    Trace::alert("Error: ProfileFile::writeString() path=%s, section=%s, key=%s, error=%s\n",
                 Trace::text(path).constData(), Trace::text(section).constData(),
                 Trace::text(key).constData(), why.constData());
    return false;
}

} // namespace

QString ProfileFile::readString(const QString& path, const QString& section, const QString& key,
                                const QString& defaultValue) {
    return cutToMax(lookup(path, section, key).value_or(defaultValue));
}

QList<QPair<QString, QString>> ProfileFile::readSection(const QString& path,
                                                        const QString& section) {
    QList<QPair<QString, QString>> entries;
    const Loaded file = load(path);
    if (file.status != Loaded::Ok)
        return entries;
    const QStringView wanted = trimBlanks(section);
    bool inMatching = false;
    qsizetype pos = file.content.bodyStart;
    LineRef line;
    // Sections that share the name are all collected, and repeated keys stay in file order,
    // whereas readString() takes only the first of them.
    while (nextLine(file.content, pos, line)) {
        const Entry e = parseLine(line.text);
        if (e.kind == LineKind::Section)
            inMatching = sameName(e.name, wanted);
        else if (e.kind == LineKind::Key && inMatching && !e.name.isEmpty())
            entries.append({e.name.toString(), cutToMax(unquote(e.value))});
    }
    return entries;
}

int ProfileFile::readInt(const QString& path, const QString& section, const QString& key,
                         int defaultValue) {
    const std::optional<QString> value = lookup(path, section, key);
    // The default stands in only for a missing key or a file that cannot be loaded; a value
    // without leading digits gives 0.
    return value ? leadingInt(*value) : defaultValue;
}

bool ProfileFile::writeString(const QString& path, const QString& section, const QString& key,
                              const QString& value) {
    const QStringView sectionName = trimBlanks(section);
    const QStringView keyName = trimBlanks(key);
    if (path.isEmpty() || !validName(sectionName) || !validName(keyName))
        return writeFailed(path, section, key, "invalid path, section or key");
    const Loaded file = load(path);
    // A file that exists but cannot be read is left alone, as continuing would replace it with one
    // holding just this key. A missing file passes with empty content and is created.
    if (file.status == Loaded::Failed)
        return writeFailed(path, section, key, file.failure);
    const Content& content = file.content;
    // Text added after a stray last byte would put every following UTF-16 unit out of step.
    if (content.bodyEnd != content.bytes.size())
        return writeFailed(path, section, key, "UTF-16 file of odd length");
    const Location loc = locate(content, sectionName, keyName);
    const QByteArray bytes = edited(content, loc, sectionName, keyName, storedForm(value));
    // A write that changes no byte ends here, so an unchanged file is not replaced.
    if (file.status == Loaded::Ok && bytes == content.bytes)
        return true;
    const std::optional<mode_t> keepMode =
        file.status == Loaded::Ok ? std::optional<mode_t>(file.mode) : std::nullopt;
    QByteArray failure;
    if (!replaceFile(path, bytes, keepMode, &failure))
        return writeFailed(path, section, key, failure);
    return true;
}
