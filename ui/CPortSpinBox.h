// A port field with up/down arrows, standing for an edit control and its buddy up-down control:
// the arrows move within the spin range, while the user may type any number of up to six
// digits, so that a dialog can see and refuse a typed 0 or 70000. Owns nothing.
#pragma once

#include "platform/base/SettingLimits.h"

#include <QSpinBox>

class CPortSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit CPortSpinBox(QWidget* parent = nullptr);

    // The range the arrows keep to (1..65535 unless set otherwise).
    void setSpinRange(int low, int high);
    int spinLow() const { return m_low; }
    int spinHigh() const { return m_high; }

    // Setting the position keeps it inside the spin range, as the up-down control does; 0
    // (no port yet) leaves the field empty for the user to type one, rather than offering
    // the lowest port as if it were a choice.
    void setPosition(int position);
    // The number in the field as typed (it may lie outside the spin range); the last valid
    // number while the field holds no number.
    int position() const { return value(); }
    // position() brought into the spin range.
    int positionInRange() const { return qBound(m_low, value(), m_high); }

    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;

private:
    int m_low = SettingLimits::kMinPort;
    int m_high = SettingLimits::kMaxPort;
};
