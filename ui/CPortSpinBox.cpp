// Port field with a spin range narrower than what may be typed.
#include "ui/CPortSpinBox.h"

CPortSpinBox::CPortSpinBox(QWidget* parent) : QSpinBox(parent) {
    setRange(0, 999999);
    setGroupSeparatorShown(false);
    setAlignment(Qt::AlignCenter);
    setAccelerated(true);
    // The value 0 is no port: it shows as an empty field.
    setSpecialValueText(QStringLiteral(" "));
    setValue(m_low);
}

void CPortSpinBox::setSpinRange(int low, int high) {
    m_low = qMin(low, high);
    m_high = qMax(low, high);
    setPosition(value());
}

void CPortSpinBox::setPosition(int position) {
    setValue(position == 0 ? 0 : qBound(m_low, position, m_high));
}

void CPortSpinBox::stepBy(int steps) {
    // From an empty field the first step up gives the lowest port; a step down keeps it empty.
    if (value() < m_low && steps < 0)
        return;
    const long long from = value() < m_low && steps > 0 ? m_low - 1 : positionInRange();
    const long long next = from + steps;
    setValue(static_cast<int>(
        qBound(static_cast<long long>(m_low), next, static_cast<long long>(m_high))));
    selectAll();
}

QAbstractSpinBox::StepEnabled CPortSpinBox::stepEnabled() const {
    StepEnabled enabled = StepNone;
    if (value() < m_high)
        enabled |= StepUpEnabled;
    if (value() > m_low)
        enabled |= StepDownEnabled;
    return enabled;
}
