// Counts the live sessions of this node (to its published services and through its connect
// services) and tells when the count may have changed, a burst of session events merged into
// one notice. Registered with both service managers from construction until stop(); owns its
// merge timer.
#pragma once

#include "connectservice/CConnectServiceUIListener.h"
#include "publicservice/CPublicServiceUIListener.h"

#include <QObject>
#include <QTimer>

class LiveSessionWatch : public QObject,
                         public CPublicServiceUIListener,
                         public CConnectServiceUIListener {
    Q_OBJECT
public:
    explicit LiveSessionWatch(QObject* parent = nullptr);
    ~LiveSessionWatch() override;
    // Withdraws from the managers (before they are destroyed); safe to call more than once.
    void stop();

    // The sessions that going offline would end, counted now.
    static int count();

    // One notification per burst, at most this often.
    static constexpr int kMergeMs = 200;

    void notifyOnChangeService() override {}
    void notifyOnChangeSession() override;

Q_SIGNALS:
    void countMayHaveChanged();

private:
    QTimer m_merge;
    bool m_registered = false;
};
