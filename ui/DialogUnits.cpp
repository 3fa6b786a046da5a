// Dialog-unit conversion and template font selection.
#include "ui/DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QWidget>

namespace {
// MulDiv(value, base, divisor) of the toolkit: rounded to the nearest, halves away from zero.
int mulDiv(int value, int base, int divisor) {
    const long long product = static_cast<long long>(value) * base;
    // Adding half the divisor before the truncating division rounds to nearest: 7 * 6 / 4 is 10.5
    // and gives (42 + 2) / 4 = 11. A negative product is negated first, so -10.5 gives -11.
    const long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor
                                         : -((-product + half) / divisor));
}

QString japaneseSansFamily() {
    static const char* const candidates[] = {
        "Noto Sans CJK JP", "Noto Sans JP",        "Source Han Sans JP",
        "IPAexGothic",      "IPAGothic",           "TakaoPGothic",
        "VL PGothic",       "Droid Sans Japanese", "Droid Sans Fallback"};
    const QStringList installed = QFontDatabase::families();
    for (const char* name : candidates) {
        if (installed.contains(QLatin1String(name), Qt::CaseInsensitive))
            return QLatin1String(name);
    }
    return QString();
}
} // namespace

QFont DialogUnits::templateFont(const QString& family, int pointSize) {
    QString chosen = family;
    if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive)) {
        // The search runs once, the first time a family is missing, and its result is kept for the
        // life of the process.
        static const QString fallback = japaneseSansFamily();
        chosen = fallback;
    }
    QFont font;
    // With no candidate installed the font keeps its default family, and only the sans-serif hint
    // steers the choice.
    if (!chosen.isEmpty())
        font.setFamilies({chosen});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(pointSize);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // A total of 390 pixels averages 15, and (15 + 1) / 2 gives 8. The lower bound of 1 keeps the
    // unit from becoming 0, which would collapse all widths.
    m_baseX = qMax(1, (letters / 26 + 1) / 2);
    m_baseY = qMax(1, metrics.height());
}

int DialogUnits::x(int dlu) const {
    return mulDiv(dlu, m_baseX, 4);
}
int DialogUnits::y(int dlu) const {
    return mulDiv(dlu, m_baseY, 8);
}

QRect DialogUnits::rect(int left, int top, int cx, int cy) const {
    // Position and size are rounded separately, so neighbours can differ by a pixel: with a base
    // width of 7, x(10) + x(10) is 18 + 18 = 36 while x(20) is 35.
    return QRect(x(left), y(top), x(cx), y(cy));
}

QSize DialogUnits::size(int cx, int cy) const {
    return QSize(x(cx), y(cy));
}

void DialogUnits::place(QWidget* widget, int left, int top, int cx, int cy) const {
    widget->setGeometry(rect(left, top, cx, cy));
}

void DialogUnits::placeText(QWidget* widget, int left, int top, int cx, int cy) const {
    QRect r = rect(left, top, cx, cy);
    // The size hint follows the widget's current font and text, so both must be set before this
    // call.
    r.setWidth(qMax(r.width(), widget->sizeHint().width()));
    widget->setGeometry(r);
}

DialogUnits DialogUnits::apply(QWidget* widget, const QString& family, int pointSize) {
    const QFont font = templateFont(family, pointSize);
    widget->setFont(font);
    return DialogUnits(font);
}
