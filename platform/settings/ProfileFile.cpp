// INI profile files: loading with a size cap, scanning lines in the file's own encoding, the
// parsed snapshot, the batch of edits with its one atomic replacement, and the removal of stale
// temporary files. Owns no state between calls.
#include "platform/settings/ProfileFile.h"

#include "platform/base/Trace.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be };

// The bytes of one file and how to read them as text.
struct Content {
    QByteArray bytes;
    Encoding encoding = Encoding::Utf8;
    qsizetype bodyStart = 0; // after the byte-order mark
    qsizetype bodyEnd = 0;   // whole code units only: an odd last byte of UTF-16 is no text

    int unitSize() const { return encoding == Encoding::Utf8 ? 1 : 2; }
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
        out.status = errno == ENOENT ? Loaded::Missing : Loaded::Failed;
        out.failure = errnoText(errno);
        return out;
    }
    const FdCloser closer{fd};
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

// A U+FEFF that starts a line is text of that line (the file's own byte-order mark is already
// behind bodyStart): QString::fromUtf8 would drop it, and a key written as "\uFEFFK" would then
// read back as "K".
QString decodeRange(const Content& c, qsizetype from, qsizetype to) {
    if (c.encoding == Encoding::Utf8) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        return decoder(QByteArrayView(c.bytes.constData() + from, to - from));
    }
    QString s(static_cast<qsizetype>((to - from) / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        s[i] = QChar(c.unitAt(from + 2 * i));
    return s;
}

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
    // A CR just before the LF, or ending an unterminated last line, belongs to the line end.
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
    if (nextLine(c, pos, line) && (line.terminated || line.crlf))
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

// Names compare case-insensitively: their folded form is their key in the tables.
QString folded(QStringView name) {
    return name.toString().toCaseFolded();
}

// A snapshot keeps every value of the file in one table, under its folded section and key
// joined by a LF, which no line holds: one table costs far less than a table per section.
QString slotOf(const QString& foldedSection, const QString& foldedKey) {
    return foldedSection + u'\n' + foldedKey;
}

enum class LineKind { Other, Section, Key };

struct Entry {
    LineKind kind = LineKind::Other;
    QStringView name;
    QStringView value;
};

Entry parseLine(QStringView text) {
    const QStringView t = trimBlanks(text);
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        return {LineKind::Section, trimBlanks(t.mid(1, close < 0 ? -1 : close - 1)), {}};
    }
    const qsizetype eq = t.indexOf(u'=');
    if (t.startsWith(u';') || eq < 0)
        return {};
    return {LineKind::Key, trimBlanks(t.first(eq)), trimBlanks(t.sliced(eq + 1))};
}

QString unquote(QStringView value) {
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

int leadingInt(QStringView v) {
    qsizetype i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
        negative = v[i] == u'-';
        ++i;
    }
    quint32 n = 0;
    for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i)
        n = n * 10u + (v[i].unicode() - u'0');
    return static_cast<int>(negative ? 0u - n : n);
}

bool validName(QStringView name) {
    if (name.isEmpty() || name.startsWith(u';') || name.startsWith(u'['))
        return false;
    for (const QChar ch : name) {
        if (ch.unicode() < 0x20 || ch == u']' || ch == u'=')
            return false;
    }
    return true;
}

// The value as a read returns it once written: each control character a blank.
QString readBackForm(const QString& value) {
    QString v = value;
    for (QChar& ch : v) {
        if (ch.unicode() < 0x20)
            ch = u' ';
    }
    return v;
}

QString storedForm(const QString& v) {
    if (!v.isEmpty() &&
        (isBlank(v.front()) || isBlank(v.back()) || v.front() == u'"' || v.back() == u'"'))
        return u'"' + v + u'"';
    return v;
}

// A symlinked settings file stays a symlink: its target is the file replaced.
QString writeTarget(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString real = info.canonicalFilePath();
        if (!real.isEmpty())
            return real;
    }
    return path;
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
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

void syncDirectory(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd); // the rename is already done; a directory that cannot sync changes nothing
    ::close(fd);
}

// Our temporary files are ".<name>.tmp" plus the base-36 text of a 32-bit random number.
bool isOurTemporary(const QByteArray& entry, const QByteArray& prefix) {
    if (!entry.startsWith(prefix))
        return false;
    const QByteArray suffix = entry.sliced(prefix.size());
    return !suffix.isEmpty() && suffix.size() <= 7 &&
           std::all_of(suffix.begin(), suffix.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z');
           });
}

// A process killed while saving leaves its temporary file behind. Only regular files of our own
// pattern, owned by us and untouched for a minute, go: a save running right now in another
// process keeps its file.
void removeStaleTemporaries(const QString& path) {
    const QFileInfo target(writeTarget(path));
    const QByteArray prefix = QFile::encodeName(QStringLiteral(".") + target.fileName()) + ".tmp";
    DIR* dir = ::opendir(QFile::encodeName(target.path()).constData());
    if (!dir)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isOurTemporary(QByteArray(entry->d_name), prefix))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < ProfileFile::staleTemporaryAgeSeconds)
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            Trace::write("ProfileFile: removed stale temporary file %s/%s\n",
                         Trace::text(target.path()).constData(),
                         Trace::text(QFile::decodeName(entry->d_name)).constData());
    }
    ::closedir(dir);
}

// Writes data to a new file beside the target and renames it over the target, so a crash
// leaves either the old or the new file, never a half-written one. New files get 0666 & ~umask;
// a replaced one keeps `mode` when `keepMode`.
bool replaceFile(const QString& path, const QByteArray& data, bool keepMode, mode_t mode,
                 QByteArray* failure) {
    const QFileInfo target(writeTarget(path));
    const QByteArray finalName = QFile::encodeName(target.filePath());
    QByteArray tempName;
    int fd = -1;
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
    bool ok = (!keepMode || ::fchmod(fd, mode) == 0) && writeAll(fd, data) && ::fsync(fd) == 0;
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

bool editRefused(const QString& path, const QString& section, const QString& key) {
    Trace::alert("Error: ProfileFile::writeString() path=%s, section=%s, key=%s, error=%s\n",
                 Trace::text(path).constData(), Trace::text(section).constData(),
                 Trace::text(key).constData(), "invalid path, section or key");
    return false;
}

bool commitFailed(const QString& path, int edits, const QByteArray& why) {
    Trace::alert("Error: ProfileFile::writeString() path=%s, %d key(s) not written, error=%s\n",
                 Trace::text(path).constData(), edits, why.constData());
    return false;
}

// Where each key stands and where each section takes new keys, found in one pass.
struct Layout {
    struct KeyLine {
        qsizetype start = 0;
        qsizetype contentEnd = 0;
        QString name; // as spelled in the file
    };
    QList<KeyLine> keyLines;
    // Folded section -> folded key -> index in keyLines: the first match in file order, in any
    // section of that name.
    QHash<QString, QHash<QString, qsizetype>> keys;
    // Folded section -> after the last key line of its first occurrence, or after its header.
    QHash<QString, qsizetype> insertAt;
};

// Calls visit(foldedSection, entry, line, firstOccurrence) for each key line inside a section,
// and onSection(foldedSection, entry, line, firstOccurrence) for each header.
template <typename OnSection, typename OnKey>
void scan(const Content& c, OnSection onSection, OnKey onKey) {
    QString current;
    bool inSection = false;
    bool inFirst = false;
    QSet<QString> seen;
    qsizetype pos = c.bodyStart;
    LineRef line;
    while (nextLine(c, pos, line)) {
        const Entry e = parseLine(line.text);
        if (e.kind == LineKind::Section) {
            current = folded(e.name);
            inSection = true;
            inFirst = !seen.contains(current);
            seen.insert(current);
            onSection(current, e, line, inFirst);
        } else if (e.kind == LineKind::Key && inSection) {
            onKey(current, e, line, inFirst);
        }
    }
}

Layout layoutOf(const Content& c) {
    Layout out;
    scan(
        c,
        [&out](const QString& section, const Entry&, const LineRef& line, bool first) {
            if (first)
                out.insertAt.insert(section, line.end);
        },
        [&out](const QString& section, const Entry& e, const LineRef& line, bool first) {
            QHash<QString, qsizetype>& keys = out.keys[section];
            const QString key = folded(e.name);
            if (!keys.contains(key)) {
                keys.insert(key, out.keyLines.size());
                out.keyLines.append({line.start, line.contentEnd, e.name.toString()});
            }
            if (first)
                out.insertAt.insert(section, line.end);
        });
    return out;
}

// New keys of one section, in the order they were first set, spelled as first set; a repeated
// key updates its value.
struct NewKeys {
    QString section; // as the caller spelled it, for a new header
    QStringList names;
    QStringList values;
    QHash<QString, qsizetype> index;

    void set(const QString& foldedKey, const QString& name, const QString& value) {
        const auto it = index.constFind(foldedKey);
        if (it != index.cend()) {
            values[*it] = value;
            return;
        }
        index.insert(foldedKey, names.size());
        names.append(name);
        values.append(value);
    }
    QString lines(const QString& nl) const {
        QString out;
        for (qsizetype i = 0; i < names.size(); ++i)
            out += names[i] + u'=' + values[i] + nl;
        return out;
    }
};

struct ValidEdit {
    QString section;  // blanks trimmed
    QString key;      // blanks trimmed
    QString readBack; // as a read returns it
    QString stored;   // as written in the file
};

// One piece of the new file: the bytes [from, to) of the old one give way to `text`.
struct Splice {
    qsizetype from = 0;
    qsizetype to = 0;
    int order = 0; // at one offset: keys for existing sections, then new sections, then a line
    QString text;
};

QByteArray applyEdits(const Content& c, const QList<ValidEdit>& edits) {
    const Layout layout = layoutOf(c);
    QHash<qsizetype, QString> replaced; // key line index -> new line text
    QHash<QString, NewKeys> forExisting;
    QList<NewKeys> newSections;
    QHash<QString, qsizetype> newSectionIndex;
    for (const ValidEdit& edit : edits) {
        const QString section = folded(edit.section);
        const QString key = folded(edit.key);
        const auto keys = layout.keys.constFind(section);
        if (keys != layout.keys.cend() && keys->contains(key)) {
            const qsizetype at = keys->value(key);
            replaced.insert(at, layout.keyLines[at].name + u'=' + edit.stored);
        } else if (layout.insertAt.contains(section)) {
            forExisting[section].set(key, edit.key, edit.stored);
        } else {
            if (!newSectionIndex.contains(section)) {
                newSectionIndex.insert(section, newSections.size());
                newSections.append({edit.section, {}, {}, {}});
            }
            newSections[newSectionIndex.value(section)].set(key, edit.key, edit.stored);
        }
    }

    const QString nl = newlineOf(c);
    QList<Splice> splices;
    for (auto it = replaced.cbegin(); it != replaced.cend(); ++it) {
        const Layout::KeyLine& line = layout.keyLines[it.key()];
        splices.append({line.start, line.contentEnd, 2, it.value()});
    }
    for (auto it = forExisting.cbegin(); it != forExisting.cend(); ++it) {
        const qsizetype at = layout.insertAt.value(it.key());
        splices.append({at, at, 0, it->lines(nl)});
    }
    for (const NewKeys& section : newSections) {
        const QString text = u'[' + section.section + u']' + nl + section.lines(nl);
        splices.append({c.bodyEnd, c.bodyEnd, 1, text});
    }
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.from != b.from ? a.from < b.from : a.order < b.order;
    });

    QByteArray out;
    out.reserve(c.bytes.size() + c.bytes.size() / 8 + 256);
    qsizetype cursor = 0;
    // Text added after a last line without a LF first completes that line's end; a bare CR
    // there is already half of it.
    bool lineOpen = c.bodyEnd > c.bodyStart && c.unitAt(c.bodyEnd - c.unitSize()) != u'\n';
    for (const Splice& s : splices) {
        out.append(c.bytes.constData() + cursor, s.from - cursor);
        QString text = s.text;
        if (s.from == c.bodyEnd && s.order != 2 && lineOpen) {
            text.prepend(c.unitAt(c.bodyEnd - c.unitSize()) == u'\r' ? QStringLiteral("\n") : nl);
            lineOpen = false;
        }
        out.append(encode(c, text));
        cursor = s.to;
    }
    out.append(c.bytes.constData() + cursor, c.bytes.size() - cursor);
    return out;
}

} // namespace

ProfileFile::Snapshot::Snapshot(const QString& path) : m_path(path) {
    removeStaleTemporaries(path);
    const Loaded file = load(path);
    if (file.status == Loaded::Ok)
        parse(file.content.bytes);
}

void ProfileFile::Snapshot::parse(const QByteArray& bytes) {
    m_loaded = true;
    scan(
        decode(bytes),
        [this](const QString& section, const Entry& e, const LineRef&, bool first) {
            if (first) {
                m_sectionOrder.append(e.name.toString());
                m_sectionNames.insert(section);
            }
        },
        [this](const QString& section, const Entry& e, const LineRef&, bool) {
            const QString slot = slotOf(section, folded(e.name));
            if (!m_values.contains(slot))
                m_values.insert(slot, unquote(e.value));
        });
}

const QString* ProfileFile::Snapshot::find(const QString& section, const QString& key) const {
    if (section.contains(u'\n') || key.contains(u'\n'))
        return nullptr; // no name in a file holds one, and the slot must not be forged
    const auto value =
        m_values.constFind(slotOf(folded(trimBlanks(section)), folded(trimBlanks(key))));
    return value == m_values.cend() ? nullptr : &*value;
}

bool ProfileFile::Snapshot::stillMissing() const {
    struct stat st {};
    return !m_loaded && !m_path.isEmpty() &&
           ::lstat(QFile::encodeName(m_path).constData(), &st) != 0 && errno == ENOENT;
}

void ProfileFile::Snapshot::set(const QString& section, const QString& key, const QString& value) {
    const QString foldedSection = folded(section);
    if (!m_sectionNames.contains(foldedSection)) {
        m_sectionNames.insert(foldedSection);
        m_sectionOrder.append(section);
    }
    m_values.insert(slotOf(foldedSection, folded(key)), value);
}

QString ProfileFile::Snapshot::readString(const QString& section, const QString& key,
                                          const QString& defaultValue) const {
    const QString* value = find(section, key);
    return cutToMax(value ? *value : defaultValue);
}

int ProfileFile::Snapshot::readInt(const QString& section, const QString& key,
                                   int defaultValue) const {
    const QString* value = find(section, key);
    return value ? leadingInt(*value) : defaultValue;
}

void ProfileFile::Batch::writeString(const QString& section, const QString& key,
                                     const QString& value) {
    m_edits.append({section, key, value});
}

bool ProfileFile::Batch::commit() {
    const QList<Edit> edits = std::exchange(m_edits, {});
    m_conflicted = false;
    bool ok = true;
    QList<ValidEdit> valid;
    valid.reserve(edits.size());
    for (const Edit& edit : edits) {
        const QStringView section = trimBlanks(edit.section);
        const QStringView key = trimBlanks(edit.key);
        if (m_path.isEmpty() || !validName(section) || !validName(key)) {
            ok = editRefused(m_path, edit.section, edit.key);
            continue;
        }
        QString readBack = readBackForm(edit.value);
        QString stored = storedForm(readBack);
        valid.append({section.toString(), key.toString(), std::move(readBack), std::move(stored)});
    }
    if (m_guarded) {
        // Only what the program changed is written: the last edit of each key decides, and one
        // that sets what the base holds goes.
        QSet<QPair<QString, QString>> later;
        QList<ValidEdit> changed;
        for (auto e = valid.crbegin(); e != valid.crend(); ++e) {
            const qsizetype seen = later.size();
            later.insert({folded(e->section), folded(e->key)});
            const QString* was = m_base.find(e->section, e->key);
            if (later.size() != seen && !(was && *was == e->readBack))
                changed.append(*e);
        }
        std::reverse(changed.begin(), changed.end());
        valid = std::move(changed);
    }
    if (valid.isEmpty())
        return ok;
    removeStaleTemporaries(m_path);
    const Loaded file = load(m_path);
    if (file.status == Loaded::Failed)
        return commitFailed(m_path, int(valid.size()), file.failure);
    if (file.content.bodyEnd != file.content.bytes.size())
        return commitFailed(m_path, int(valid.size()), "UTF-16 file of odd length");
    if (m_guarded) {
        Snapshot disk;
        if (file.status == Loaded::Ok)
            disk.parse(file.content.bytes);
        for (const ValidEdit& e : valid) {
            const QString* was = m_base.find(e.section, e.key);
            const QString* now = disk.find(e.section, e.key);
            if ((was == nullptr) == (now == nullptr) && (!was || *was == *now))
                continue;
            m_conflicted = true;
            return commitFailed(m_path, int(valid.size()),
                                "changed on disk since it was read (section=" +
                                    Trace::text(e.section) + ", key=" + Trace::text(e.key) + ")");
        }
    }
    const QByteArray bytes = applyEdits(file.content, valid);
    if (file.status != Loaded::Ok || bytes != file.content.bytes) {
        QByteArray failure;
        if (!replaceFile(m_path, bytes, file.status == Loaded::Ok, file.mode, &failure))
            return commitFailed(m_path, int(valid.size()), failure);
    }
    if (m_guarded) {
        m_base.m_loaded = true;
        for (const ValidEdit& e : valid)
            m_base.set(e.section, e.key, e.readBack);
    }
    return ok;
}

QString ProfileFile::readString(const QString& path, const QString& section, const QString& key,
                                const QString& defaultValue) {
    return Snapshot(path).readString(section, key, defaultValue);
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
    return Snapshot(path).readInt(section, key, defaultValue);
}

bool ProfileFile::writeString(const QString& path, const QString& section, const QString& key,
                              const QString& value) {
    Batch batch(path);
    batch.writeString(section, key, value);
    return batch.commit();
}
