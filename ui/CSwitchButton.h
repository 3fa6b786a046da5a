// The connection switch: a push button that stays pressed while it is on. The pressed state
// shows by shape as well as shade (sunken bevel, a frame inside it, bold text), so it reads
// the same without colour vision. Owns nothing.
#pragma once

#include <QPushButton>

class CSwitchButton : public QPushButton {
    Q_OBJECT
public:
    explicit CSwitchButton(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
