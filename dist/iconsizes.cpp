// Build-time tool: scales the program icon to the hicolor theme's sizes.
// Usage: wk_iconsizes SOURCE.png OUTDIR SIZE...  writes OUTDIR/SIZExSIZE/apps/wharfkeep.png.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

// Reads one image and writes a PNG copy for each size on the command line, stopping at the first
// failure, so sizes handled before it stay on disk. The exit status is 2 for a bad command line
// and 1 for an image that cannot be read or written.
int main(int argc, char** argv) {
    if (argc < 4) {
        fputs("usage: wk_iconsizes SOURCE.png OUTDIR SIZE...\n", stderr);
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        fprintf(stderr, "wk_iconsizes: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        // atoi() gives 0 for text without leading digits, which the range check then refuses.
        const int size = atoi(argv[i]);
        if (size < 1 || size > 1024) {
            fprintf(stderr, "wk_iconsizes: bad size %s\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outDir).arg(size);
        // Proportions are kept: a 512x256 source asked for 64 becomes 64x32.
        const QImage scaled =
            source.size() == QSize(size, size)
                ? source
                : source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(dir) || !scaled.save(dir + QStringLiteral("/wharfkeep.png"), "PNG")) {
            fprintf(stderr, "wk_iconsizes: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
