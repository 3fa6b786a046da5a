// The one way the desktop agent asks the user something: a modal box with the agent's Japanese
// texts. Tests install an answerer instead of a real box. Owns the process-wide answerer.
#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

class MessageBox {
public:
    enum Buttons { Ok, YesNo };
    // What the box is about, shown as its icon. ForButtons: a question for Yes/No, a warning
    // (input refused, action not possible) for OK.
    enum Kind { ForButtons, Information, Warning, Critical, Question };
    // The toolkit's answer codes, so callers read like the dialogs they stand for.
    enum Answer { IdOk = 1, IdCancel = 2, IdYes = 6, IdNo = 7 };

    // Shows `text` modally over `parent` and returns the button pressed. A Yes/No box closed
    // without a choice answers IdNo, so nothing destructive follows an accidental close.
    static int show(QWidget* parent, const QString& text, Buttons buttons = Ok,
                    Kind kind = ForButtons);

    // Sets `box` up as show() does: the main window's title, the icon, plain text, buttons,
    // and as much room right of the text as the box keeps left of it.
    static void prepare(QMessageBox& box, const QString& text, Buttons buttons,
                        Kind kind = ForButtons);

    // Replaces the box: `answerer` gets the text and buttons and returns the answer.
    // An empty function restores the real box.
    using Answerer = std::function<int(const QString& text, Buttons buttons)>;
    static void setAnswerer(Answerer answerer);

    // The main window's title: a box says whose it is.
    static constexpr const char* kTitle = "Skerrylink Server Agent";
};
