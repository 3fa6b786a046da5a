// Posted messages as queued calls.
#include "platform/base/MessageWindow.h"

// Queues even when called on the receiver's own thread, so onMessage() never runs inside post().
// The receiver is also the call's context, which keeps the captured raw pointer valid at delivery.
bool MessageWindow::post(const QPointer<MessageWindow>& window, unsigned message, qintptr wParam,
                         qintptr lParam) {
    MessageWindow* receiver = window.data();
    if (!receiver)
        return false;
    return QMetaObject::invokeMethod(
        receiver,
        [receiver, message, wParam, lParam] { receiver->onMessage(message, wParam, lParam); },
        Qt::QueuedConnection);
}
