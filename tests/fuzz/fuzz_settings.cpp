// Fuzz target: the settings files. An arbitrary file is read, one key is written, and the file
// is read again: the written value reads back (control characters as blanks, cut to the
// longest value a read returns), every other key reads as before, and a refused write leaves
// the file byte for byte as it was. The same write made again from a snapshot of the original
// file (a batch that writes only what changed) succeeds with the same reads.
//
// Input: three length bytes, then the section, key and value texts (UTF-8) of those lengths,
// then the file. A set top bit in the first byte picks a section and key from the file instead.
#include "FuzzAudit.h"
#include "platform/settings/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "settings fuzz: %s\n", what);
        std::abort();
    }
}

using FuzzAudit::scratchDirectory;

void putFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the test file");
    f.write(bytes);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringView trimBlanks(QStringView s) {
    while (!s.isEmpty() && (s.front() == u' ' || s.front() == u'\t'))
        s = s.sliced(1);
    while (!s.isEmpty() && (s.back() == u' ' || s.back() == u'\t'))
        s.chop(1);
    return s;
}

// Sections and keys as they appear in the file, roughly the way the profile reader sees them;
// a name found here that the reader does not see reads as the default before and after alike.
QList<QPair<QString, QString>> keysIn(const QByteArray& file) {
    QString text;
    if (file.startsWith("\xFF\xFE"))
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(file.constData() + 2),
                                  (file.size() - 2) / 2);
    else
        text = QString::fromUtf8(file);
    QList<QPair<QString, QString>> keys;
    QString section;
    for (const QString& raw : text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")))) {
        const QStringView line = trimBlanks(raw);
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            section = trimBlanks(line.mid(1, close < 0 ? -1 : close - 1)).toString();
        } else if (const qsizetype eq = line.indexOf(u'='); eq > 0 && !line.startsWith(u';')) {
            keys.append({section, trimBlanks(line.first(eq)).toString()});
        }
        if (keys.size() >= 64)
            break;
    }
    return keys;
}

// What a read of `value` returns after a successful write.
QString expectedReadBack(QString value) {
    for (QChar& ch : value) {
        if (ch.unicode() < 0x20)
            ch = u' ';
    }
    if (value.size() > ProfileFile::maxValueLength) {
        value.truncate(ProfileFile::maxValueLength);
        if (value.back().isHighSurrogate())
            value.chop(1);
    }
    return value;
}

bool sameName(const QString& a, const QString& b) {
    return trimBlanks(a).compare(trimBlanks(b), Qt::CaseInsensitive) == 0;
}

const QString kMissing = QStringLiteral("\x01missing\x01");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || !scratchDirectory().isValid())
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t sectionLength = data[0] & 0x0F, keyLength = data[1] & 0x0F,
                 valueLength = data[2] & 0x7F;
    size_t pos = 3;
    const auto take = [&](size_t n) {
        const size_t k = qMin(n, size - pos);
        const QByteArray part(bytes + pos, qsizetype(k));
        pos += k;
        return part;
    };
    QString section = QString::fromUtf8(take(sectionLength));
    QString key = QString::fromUtf8(take(keyLength));
    const QString value = QString::fromUtf8(take(valueLength));
    const QByteArray before(bytes + pos, qsizetype(size - pos));

    const QString path = scratchDirectory().filePath(QStringLiteral("fuzz.ini"));
    putFile(path, before);
    const QList<QPair<QString, QString>> keys = keysIn(before);
    if ((data[0] & 0x80) && !keys.isEmpty()) {
        const auto& picked = keys.at(data[1] % keys.size());
        section = picked.first;
        key = picked.second;
    }
    QList<QString> old;
    for (const auto& [s, k] : keys) {
        old.append(ProfileFile::readString(path, s, k, kMissing));
        (void)ProfileFile::readInt(path, s, k, -7);
    }

    const bool written = ProfileFile::writeString(path, section, key, value);
    if (!written) {
        check(readAll(path) == before, "a refused write changed the file");
        return 0;
    }
    const auto checkWritten = [&](const char* what) {
        check(ProfileFile::readString(path, section, key, kMissing) == expectedReadBack(value),
              what);
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const auto& [s, k] = keys.at(i);
            if (sameName(s, section) && sameName(k, key))
                continue;
            check(ProfileFile::readString(path, s, k, kMissing) == old.at(i),
                  "another key changed");
        }
    };
    checkWritten("the written value does not read back");

    // The same write from a snapshot of the file as it was, which nobody changed meanwhile:
    // no conflict, and the same reads afterwards; the batch's base reads like the file.
    putFile(path, before);
    const ProfileFile::Snapshot snapshot(path);
    ProfileFile::Batch batch(snapshot);
    batch.writeString(section, key, value);
    check(batch.commit() && !batch.conflicted(), "a snapshot's batch failed on an unchanged file");
    checkWritten("the value written from a snapshot does not read back");
    check(batch.base().readString(section, key, kMissing) == expectedReadBack(value),
          "the batch's base does not hold the written value");
    return 0;
}
