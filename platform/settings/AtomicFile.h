// A small file read whole and replaced whole: a read with a size cap that never hangs on a FIFO
// or a device, and a replacement through a synced temporary file renamed over the old one, so a
// crash leaves either the old or the new content, never a mix. Owns nothing between calls.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Temporary files are ".<name>.tmp<random>" beside the file they replace (beside a symlink's
// target: a symlink stays a symlink and its target is replaced).
class AtomicFile {
public:
    struct Contents {
        enum Status { Ok, Missing, Failed } status = Missing;
        QByteArray failure; // why, when not Ok (the errno text, or "not a regular file")
        mode_t mode = 0;    // permission bits, when Ok
        QByteArray bytes;   // when Ok
    };

    // The whole file when it is a regular file of at most maxSize bytes; a larger one fails
    // with EFBIG's text.
    static Contents read(const QString& path, qint64 maxSize);

    // True when nothing at all is at path (a dangling symlink is something).
    static bool isAbsent(const QString& path);

    // Writes data to a new temporary file, syncs it and renames it over path, then syncs the
    // directory. The new file gets `mode` when given, else 0666 & ~umask. False, with the errno
    // text in *failure and no temporary file left behind, when any step fails; path is then as
    // it was. Blocks for the fsync.
    static bool replace(const QString& path, const QByteArray& data, std::optional<mode_t> mode,
                        QByteArray* failure);

    // A process killed while replacing leaves its temporary file behind. Removes the ones of
    // path that are regular files of our own pattern, owned by this user and untouched for
    // minAgeSeconds, so that a replacement running right now in another process keeps its file.
    static void removeStaleTemporaries(const QString& path, int minAgeSeconds);
};
