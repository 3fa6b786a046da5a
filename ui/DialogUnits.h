// Places widgets from dialog-template coordinates: picks the template's font (or a Japanese-capable
// stand-in) and converts dialog units to pixels with that font's base units. Owns nothing.
#pragma once

#include <QFont>
#include <QRect>

class QWidget;

class DialogUnits {
public:
    // The font the template names, at its point size. Windows-only families ("MS UI Gothic",
    // "MS Shell Dlg") are replaced by the first installed Japanese-capable sans family, so that
    // the Japanese texts render and the layout is measured with the font that draws them.
    static QFont templateFont(const QString& family, int pointSize);

    explicit DialogUnits(const QFont& font);
    // A converter for given base units (tests check the rounding with fixed values).
    DialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}

    // Base units as the toolkit computes them: the average width of the 52 Latin letters
    // (rounded up as GdiGetCharDimensions does) and the font's full height.
    int baseX() const { return m_baseX; }
    int baseY() const { return m_baseY; }

    int x(int dlu) const;
    int y(int dlu) const;
    QRect rect(int x, int y, int cx, int cy) const;
    QSize size(int cx, int cy) const;

    // Gives `widget` the rectangle (x, y, cx, cy) in dialog units.
    void place(QWidget* widget, int x, int y, int cx, int cy) const;
    // Like place(), for a text control: when the font draws the text wider than the template
    // allowed (a stand-in font is wider than the original), the control grows to the right so
    // that nothing is cut.
    void placeText(QWidget* widget, int x, int y, int cx, int cy) const;

    // Sets the font on `widget` and returns the converter for it.
    static DialogUnits apply(QWidget* widget, const QString& family, int pointSize);

private:
    int m_baseX;
    int m_baseY;
};
