// One etcd watch over a key prefix: a long-lived streamed POST to /v3/watch that delivers the
// changes in revision order until it ends, on a connection of its own (its own network access
// manager, so that it never takes one of the client's pooled connections for good).
// Owns its request; does not own the handlers' targets. Made by EtcdClient::watchPrefix().
//
// Contract:
// - Until etcd confirms the watch, connecting, no confirmation within the time-out, and a
//   server error move on to the next endpoint as EtcdClient's requests do; once every endpoint
//   failed, the watch ends Broken. After the confirmation the stream is followed without a
//   time-out: etcd sends nothing while nothing changes.
// - The stream is a sequence of JSON objects; one may arrive split over many reads and several
//   in one read. A message that is not JSON ends the watch Broken.
// - Ended is reported once, and nothing after it. cancel() or destroying the watch ends it
//   without a report. A handler may destroy the watch.
#pragma once

#include "center/EtcdClient.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class EtcdWatch : public QObject {
public:
    EtcdWatch(const QStringList& endpoints, int firstEndpoint, int timeoutMs,
              const QByteArray& prefix, qint64 fromRevision, EtcdClient::WatchHandlers handlers);
    ~EtcdWatch() override;

    // Sends the request (from the event loop: nothing is reported before the caller returns).
    void start();
    // Ends the watch at once; nothing more is reported.
    void cancel();

    bool active() const { return m_state != State::Ended; }
    bool confirmed() const { return m_state == State::Watching; }
    // One past the last revision delivered (or the revision the watch started from; 0 when it
    // started "from now" and nothing came yet).
    qint64 nextRevision() const { return m_nextRevision; }
    // The endpoint the stream is on (or being tried).
    QString endpoint() const;

    // Where the scan of a partly received object stands, between reads.
    struct Scan {
        qsizetype position = 0; // bytes of the buffer already scanned
        int depth = 0;
        bool inString = false;
        bool escaped = false;
    };
    // Takes every complete top-level JSON object off the front of `buffer` (whitespace between
    // objects is dropped); an incomplete one stays for the next read, with `scan` kept for it.
    // False when the buffer holds something that cannot start an object.
    static bool takeObjects(QByteArray& buffer, QList<QByteArray>& objects, Scan& scan);

private:
    enum class State { Idle, Connecting, Watching, Ended };

    void attempt();
    void onReadyRead();
    void onFinished();
    void onTimeout();
    // Moves on to the next endpoint, or ends Broken with `error` when none is left.
    void retryOrEnd(const QString& error);
    // Handles one message; false when the watch ended (and `this` may be gone).
    bool handleMessage(const QByteArray& message);
    void end(EtcdClient::WatchEnd::Reason reason, const QString& error, qint64 compactRevision);
    void dropReply();

    QStringList m_endpoints;
    int m_endpoint = 0;
    int m_attempts = 0;
    int m_timeoutMs;
    QByteArray m_prefix;
    qint64 m_nextRevision;
    EtcdClient::WatchHandlers m_handlers;
    QNetworkAccessManager* m_network; // not a child: deleted later (see the destructor)
    QNetworkReply* m_reply = nullptr;
    QTimer* m_timer;
    QByteArray m_buffer;
    Scan m_scan;
    State m_state = State::Idle;
};
