// Connection switch drawing.
#include "ui/CSwitchButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

// Makes a checkable push button whose on state is visible in its shape. The toggled handler
// switches the font to bold, and paintEvent() draws the sunken button with a frame inside it.
CSwitchButton::CSwitchButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCheckable(true);
    connect(this, &QPushButton::toggled, this, [this](bool on) {
        QFont bold = font();
        bold.setBold(on);
        setFont(bold);
    });
}

void CSwitchButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (isChecked()) {
        option.state |= QStyle::State_Sunken | QStyle::State_On;
        option.state &= ~QStyle::State_Raised;
    }
    painter.drawControl(QStyle::CE_PushButton, option);
    if (!isChecked())
        return;
    // The frame stays at least 3 pixels from the edge, even in styles with a small button margin.
    // The further pixel in the rectangle below leaves room for half of the 2-pixel pen.
    const int inset = qMax(3, style()->pixelMetric(QStyle::PM_ButtonMargin, &option, this) / 2);
    QPen pen(palette().color(QPalette::ButtonText));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(inset + 1, inset + 1, -inset - 1, -inset - 1));
}
