// Modal message boxes and their test answerer.
#include "ui/MessageBox.h"

#include <QMessageBox>

namespace {
MessageBox::Answerer& answerer() {
    static MessageBox::Answerer instance;
    return instance;
}
} // namespace

void MessageBox::setAnswerer(Answerer a) {
    answerer() = std::move(a);
}

int MessageBox::show(QWidget* parent, const QString& text, Buttons buttons) {
    if (answerer())
        return answerer()(text, buttons);
    QMessageBox box(parent);
    box.setWindowTitle(QLatin1String(kTitle));
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (buttons == YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IdYes : IdNo;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IdOk;
}
