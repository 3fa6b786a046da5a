// Whole-file reads with a size cap, replacement through a synced temporary file, and the removal
// of temporaries a killed process left behind.
#include "platform/settings/AtomicFile.h"

#include "platform/base/Trace.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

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

// Closes the descriptor on each way out of read(), and is built only after open() succeeded.
// replace() closes by hand instead, because it needs the result of close().
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

QByteArray errnoText(int error) {
    return QByteArray(std::strerror(error));
}

// A symlinked file stays a symlink: its target is the file replaced.
QString writeTarget(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink()) {
        // canonicalFilePath() is empty when the link leads to nothing; the path itself is then
        // returned.
        const QString real = info.canonicalFilePath();
        if (!real.isEmpty())
            return real;
    }
    return path;
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    // write() may take only part of the data: of 10000 bytes it may accept 4096, and the next turn
    // offers the remaining 5904. Empty data skips the loop and counts as written.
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
    // The largest 32-bit number, 4294967295, is "1z141z3" in base 36, hence at most seven
    // characters; zero gives "0", so there is at least one.
    return !suffix.isEmpty() && suffix.size() <= 7 &&
           std::all_of(suffix.begin(), suffix.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z');
           });
}

} // namespace

// O_NONBLOCK and the regular-file check keep a FIFO or a device at the path from hanging the
// caller.
AtomicFile::Contents AtomicFile::read(const QString& path, qint64 maxSize) {
    Contents out;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Only ENOENT means Missing. A file that exists but may not be opened is Failed, so a
        // caller can tell it from no file.
        out.status = errno == ENOENT ? Contents::Missing : Contents::Failed;
        out.failure = errnoText(errno);
        return out;
    }
    const FdCloser closer{fd};
    // Set ahead of the checks, so the early returns below only have to fill in the reason.
    out.status = Contents::Failed;
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type and mode belong to the file being
    // read even if another one is renamed over the path meanwhile.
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
    // Counts the bytes actually read, not st_size, so a file that grows meanwhile is still capped.
    // With maxSize 100000, two full chunks make 131072 bytes, the loop ends and the read fails; a
    // file of exactly 100000 gets one more read, which returns 0.
    while (bytes.size() <= maxSize) {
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
    if (bytes.size() > maxSize) {
        out.failure = errnoText(EFBIG);
        return out;
    }
    out.status = Contents::Ok;
    out.mode = st.st_mode & 07777;
    out.bytes = std::move(bytes);
    return out;
}

bool AtomicFile::isAbsent(const QString& path) {
    struct stat st {};
    // Any other error, such as a directory that may not be searched, gives false: absence is
    // reported only when it is certain.
    return ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
}

bool AtomicFile::replace(const QString& path, const QByteArray& data, std::optional<mode_t> mode,
                         QByteArray* failure) {
    const QFileInfo target(writeTarget(path));
    const QByteArray finalName = QFile::encodeName(target.filePath());
    QByteArray tempName;
    int fd = -1;
    // O_EXCL refuses a name already in use, and only that refusal (EEXIST) is worth another random
    // name; other errors end the loop at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // The temporary file sits in the target's own directory because rename() cannot cross file
        // systems.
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
    // The order matters: the mode is set before any content is in the file, and fchmod() is not
    // cut by the umask as open()'s mode is. The fsync comes before the rename, so the final name
    // does not point at data that is not yet on disk.
    bool ok = (!mode || ::fchmod(fd, *mode) == 0) && writeAll(fd, data) && ::fsync(fd) == 0;
    // Saved at once, since close() and unlink() below may change errno. It means something only
    // when ok is false.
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

void AtomicFile::removeStaleTemporaries(const QString& path, int minAgeSeconds) {
    const QFileInfo target(writeTarget(path));
    // Must be built from the same target and in the same form as the name in replace(): for
    // "app.ini" the prefix is ".app.ini.tmp".
    const QByteArray prefix = QFile::encodeName(QStringLiteral(".") + target.fileName()) + ".tmp";
    DIR* dir = ::opendir(QFile::encodeName(target.path()).constData());
    if (!dir)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isOurTemporary(QByteArray(entry->d_name), prefix))
            continue;
        struct stat st {};
        // A symlink is not followed, so it fails the regular-file test. With minAgeSeconds 600, a
        // file written 30 seconds ago stays.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < minAgeSeconds)
            continue;
        // The trace keeps the wording the settings files have always logged it with.
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            Trace::write("ProfileFile: removed stale temporary file %s/%s\n",
                         Trace::text(target.path()).constData(),
                         Trace::text(QFile::decodeName(entry->d_name)).constData());
    }
    ::closedir(dir);
}
