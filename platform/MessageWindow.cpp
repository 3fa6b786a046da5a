// Posted-message receivers and the registry that answers "is this still a live window".
#include "platform/MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSet>

namespace {
// Carries a message number and two integers through Qt's event queue: post() checks the receiver
// against the set of live objects that the constructor and destructor maintain, and customEvent()
// unpacks the event for onMessage().
const QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::User + 200);

QSet<const MessageWindow*>& liveWindows() {
    // Built before the first receiver's constructor ends, so it outlives receivers with static
    // storage.
    static QSet<const MessageWindow*> set;
    return set;
}

class PostedMessageEvent : public QEvent {
public:
    PostedMessageEvent(unsigned m, qintptr w, qintptr l)
        : QEvent(kPostedMessage), message(m), wParam(w), lParam(l) {}
    unsigned message;
    qintptr wParam;
    qintptr lParam;
};
} // namespace

MessageWindow::MessageWindow() {
    liveWindows().insert(this);
}

MessageWindow::~MessageWindow() {
    liveWindows().remove(this);
}

bool MessageWindow::isWindow(const MessageWindow* window) {
    return window && liveWindows().contains(window);
}

bool MessageWindow::post(MessageWindow* window, unsigned message, qintptr wParam, qintptr lParam) {
    if (!isWindow(window))
        return false;
    // Qt's queue owns the event and deletes it, but whatever wParam or lParam may point to is not
    // freed with it.
    QCoreApplication::postEvent(window, new PostedMessageEvent(message, wParam, lParam));
    return true;
}

void MessageWindow::customEvent(QEvent* event) {
    if (event->type() != kPostedMessage)
        return QObject::customEvent(event);
    // The cast relies on the type number alone, so no other event class sent to a MessageWindow
    // may use it.
    const auto* m = static_cast<PostedMessageEvent*>(event);
    onMessage(m->message, m->wParam, m->lParam);
}
