// Modal message boxes and their test answerer.
#include "ui/MessageBox.h"

#include <QLabel>
#include <QLayout>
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

void MessageBox::prepare(QMessageBox& box, const QString& text, Buttons buttons, Kind kind) {
    box.setWindowTitle(QLatin1String(kTitle));
    if (kind == ForButtons)
        kind = buttons == YesNo ? Question : Warning;
    switch (kind) {
    case Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    case Question:
        box.setIcon(QMessageBox::Question);
        break;
    case ForButtons:
    case Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    }
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (buttons == YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // The box indents its text from the left margin (where an icon would stand) but puts
    // nothing on the right: the same indent there keeps the text off the right edge.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    QLayout* layout = box.layout();
    if (!label || !layout)
        return;
    layout->activate();
    const int indent = label->geometry().left() - layout->contentsMargins().left();
    if (indent > 0)
        label->setContentsMargins(0, 0, indent, 0);
}

int MessageBox::show(QWidget* parent, const QString& text, Buttons buttons, Kind kind) {
    if (answerer())
        return answerer()(text, buttons);
    QMessageBox box(parent);
    prepare(box, text, buttons, kind);
    const int pressed = box.exec();
    if (buttons == YesNo)
        return pressed == QMessageBox::Yes ? IdYes : IdNo;
    return IdOk;
}
