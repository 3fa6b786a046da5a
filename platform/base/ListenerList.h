// The observers a manager tells about its changes, in registration order.
// Owns none of them: each one unregisters itself before it goes.
#pragma once

#include <QList>

template <class Listener>
class ListenerList {
public:
    void add(Listener* listener) {
        if (listener)
            m_listeners.append(listener);
    }
    void remove(Listener* listener) { m_listeners.removeOne(listener); }

    // Calls `what` on every listener. A listener may unregister itself or another (and go)
    // while it is being told, so only those still registered at their turn are called.
    void tell(void (Listener::*what)()) const {
        const QList<Listener*> snapshot = m_listeners;
        for (Listener* listener : snapshot) {
            if (m_listeners.contains(listener))
                (listener->*what)();
        }
    }

private:
    QList<Listener*> m_listeners;
};
