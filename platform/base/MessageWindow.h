// A receiver of posted messages, the event-loop counterpart of a window procedure: messages
// are queued with post() and delivered later, in order, on the event-loop thread.
// Owns nothing. A message is a queued call bound to its receiver, so Qt drops it when the
// receiver is destroyed before delivery; holders keep receivers in a QPointer.
#pragma once

#include <QObject>
#include <QPointer>

class MessageWindow : public QObject {
    Q_OBJECT
public:
    // Queues (message, wParam, lParam) for `window`; false when the receiver is gone.
    static bool post(const QPointer<MessageWindow>& window, unsigned message, qintptr wParam,
                     qintptr lParam);

protected:
    virtual void onMessage(unsigned message, qintptr wParam, qintptr lParam) = 0;
};
