// A receiver of posted messages, the event-loop counterpart of a window procedure: messages
// are queued with post() and delivered later, in order, on the event-loop thread.
// Owns nothing; a message posted to a receiver that is destroyed before delivery is dropped.
#pragma once

#include <QObject>

class MessageWindow : public QObject {
    Q_OBJECT
public:
    MessageWindow();
    ~MessageWindow() override;

    // True while `window` names a live receiver (a stale pointer is never dereferenced).
    static bool isWindow(const MessageWindow* window);

    // Queues (message, wParam, lParam) for `window`; false when it is not a live receiver.
    static bool post(MessageWindow* window, unsigned message, qintptr wParam, qintptr lParam);

protected:
    virtual void onMessage(unsigned message, qintptr wParam, qintptr lParam) = 0;
    void customEvent(QEvent* event) override;
};
