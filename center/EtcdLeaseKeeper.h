// Keeps one etcd lease alive: a keep-alive every third of its TTL, and one report when the lease
// is lost. Does not own the client (which must outlive it) or the handler's target.
//
// Contract:
// - The lease counts as alive until the TTL from the last confirmed keep-alive has run out,
//   counted from when that keep-alive was sent (never later than etcd's own deadline).
// - Lost is reported once: when etcd says the lease is gone (TTL 0 or not found), or when that
//   deadline passes without a confirmed keep-alive (etcd unreachable, frozen, or slow). After
//   that the keeper is idle; the owner grants a new lease and writes its keys again.
// - A failed keep-alive is tried again at the next tick; ticks never overlap (one request in
//   flight at most). The handler may destroy the keeper.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class EtcdClient;
class QTimer;

class EtcdLeaseKeeper : public QObject {
public:
    // `ttlSeconds` as granted (LeaseResult::ttl).
    EtcdLeaseKeeper(EtcdClient& client, qint64 lease, qint64 ttlSeconds, QObject* parent = nullptr);
    ~EtcdLeaseKeeper() override;

    // Called once with the reason the lease was lost.
    void setLostHandler(std::function<void(const QString& reason)> handler) {
        m_lost = std::move(handler);
    }
    // Starts the keep-alives (the first one a third of the TTL from now).
    void start();
    // Stops without a report (the lease is left to expire or to be revoked by the owner).
    void stop();

    qint64 lease() const { return m_lease; }
    qint64 ttlSeconds() const { return m_ttlSeconds; }
    bool alive() const { return m_alive; }
    // Milliseconds until the lease runs out unless renewed (0 when lost).
    qint64 remainingMs() const;

private:
    void tick();
    void onDeadline();
    void lose(const QString& reason);

    EtcdClient& m_client;
    qint64 m_lease;
    qint64 m_ttlSeconds;
    std::function<void(const QString&)> m_lost;
    QTimer* m_tickTimer;
    QTimer* m_deadlineTimer;
    QElapsedTimer m_clock;
    qint64 m_deadlineMs = 0; // on m_clock
    bool m_alive = false;
    bool m_running = false;
    bool m_inFlight = false;
    // Bumped by stop(): a reply to a keep-alive from before stop() is ignored.
    quint64 m_generation = 0;
};
