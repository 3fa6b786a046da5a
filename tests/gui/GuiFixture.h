// Shared set-up of the GUI tests: a temporary program directory with the settings files a test
// asks for, the four singletons, message boxes answered and recorded, and a driver that acts on
// each modal dialog as it opens. Header-only: the support library does not link Widgets.
#pragma once

#include "app/CWharfkeepApp.h"
#include "platform/base/AppLifetime.h"
#include "platform/settings/ProgramDirectory.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QQueue>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

class GuiFixture {
public:
    // `files` maps file names ("SkerlinClient.ini", …) to their content, written before the
    // managers load them.
    explicit GuiFixture(const QList<QPair<QString, QByteArray>>& files = {}) {
        AppLifetime::reset();
        ProgramDirectory::set(dir.path());
        for (const auto& [name, content] : files) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
        }
        CWharfkeepApp::createSingletons();
        MessageBox::setAnswerer([this](const QString& text, MessageBox::Buttons buttons) {
            messages.append(text);
            if (buttons == MessageBox::YesNo)
                return answers.isEmpty() ? int(MessageBox::IdYes) : answers.dequeue();
            return int(MessageBox::IdOk);
        });
    }
    ~GuiFixture() {
        MessageBox::setAnswerer({});
        CWharfkeepApp::destroySingletons();
        AppLifetime::reset();
    }
    GuiFixture(const GuiFixture&) = delete;
    GuiFixture& operator=(const GuiFixture&) = delete;

    QString filePath(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    QStringList messages; // every message box text, in order
    QQueue<int> answers;  // answers to Yes/No boxes (Yes when empty)
};

// Runs one queued action each time a modal dialog is shown (a dialog reopened by its caller
// counts again). The action runs inside the dialog's own loop. A dialog that opens when no
// action is left is cancelled, so a test never hangs on it.
class ModalDriver : public QObject {
public:
    using Action = std::function<void(QDialog*)>;

    ModalDriver() { qApp->installEventFilter(this); }
    ~ModalDriver() override { qApp->removeEventFilter(this); }

    void then(Action action) { m_actions.enqueue(std::move(action)); }
    int shown() const { return m_shown; }
    int unexpected() const { return m_unexpected; }
    bool done() const { return m_actions.isEmpty(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() == QEvent::Show && dialog && dialog->isModal() && dialog->isWindow()) {
            ++m_shown;
            QPointer<QDialog> target(dialog);
            Action action;
            if (m_actions.isEmpty())
                ++m_unexpected;
            else
                action = m_actions.dequeue();
            QTimer::singleShot(0, this, [target, action] {
                if (!target)
                    return;
                if (action)
                    action(target);
                else
                    target->reject();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QQueue<Action> m_actions;
    int m_shown = 0;
    int m_unexpected = 0;
};
