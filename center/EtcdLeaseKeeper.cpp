// Keep-alives on a timer, a deadline for the lease.
#include "center/EtcdLeaseKeeper.h"

#include "center/EtcdClient.h"

#include <QPointer>
#include <QTimer>

// Runs two timers against one elapsed-time clock: a repeating one sends a keep-alive through the
// client, a single-shot one marks when the lease must be given up. A confirmed reply pushes the
// deadline out; an expired lease or a passed deadline goes through lose(), which stops both timers
// before it calls the handler. Nothing runs until start().
EtcdLeaseKeeper::EtcdLeaseKeeper(EtcdClient& client, qint64 lease, qint64 ttlSeconds,
                                 QObject* parent)
    : QObject(parent), m_client(client), m_lease(lease), m_ttlSeconds(qMax<qint64>(ttlSeconds, 1)),
      m_tickTimer(new QTimer(this)), m_deadlineTimer(new QTimer(this)) {
    m_tickTimer->setInterval(int(qMax<qint64>(m_ttlSeconds * 1000 / 3, 1)));
    connect(m_tickTimer, &QTimer::timeout, this, &EtcdLeaseKeeper::tick);
    m_deadlineTimer->setSingleShot(true);
    m_deadlineTimer->setTimerType(Qt::PreciseTimer);
    connect(m_deadlineTimer, &QTimer::timeout, this, &EtcdLeaseKeeper::onDeadline);
}

EtcdLeaseKeeper::~EtcdLeaseKeeper() = default;

void EtcdLeaseKeeper::start() {
    if (m_running)
        return;
    m_running = true;
    m_alive = true;
    m_clock.start();
    // The lease was granted (or last renewed) no later than now.
    m_deadlineMs = m_ttlSeconds * 1000;
    m_deadlineTimer->start(int(m_deadlineMs));
    m_tickTimer->start();
}

// The request in flight is not aborted. Its reply still carries the old generation and returns
// early, so m_inFlight can be cleared here without a stale reply disturbing a later start().
void EtcdLeaseKeeper::stop() {
    m_running = false;
    m_inFlight = false;
    ++m_generation;
    m_tickTimer->stop();
    m_deadlineTimer->stop();
}

qint64 EtcdLeaseKeeper::remainingMs() const {
    return m_alive && m_clock.isValid() ? qMax<qint64>(m_deadlineMs - m_clock.elapsed(), 0) : 0;
}

void EtcdLeaseKeeper::tick() {
    if (!m_running || m_inFlight)
        return;
    m_inFlight = true;
    const quint64 generation = m_generation;
    // Counted from the send: etcd's own deadline starts no earlier than this.
    const qint64 sentAtMs = m_clock.elapsed();
    QPointer<EtcdLeaseKeeper> self(this);
    m_client.keepAliveLease(
        m_lease, [self, generation, sentAtMs](const EtcdClient::LeaseResult& r) {
            if (!self || self->m_generation != generation || !self->m_running)
                return;
            self->m_inFlight = false;
            if (!r.ok)
                return; // tried again at the next tick, until the deadline says otherwise
            if (r.ttl <= 0) {
                self->lose(QStringLiteral("etcd lease %1 expired").arg(self->m_lease));
                return;
            }
            // With a TTL of 10 s, a keep-alive sent at 3333 ms moves the deadline from 10000 to
            // 13333. qMax keeps a shorter TTL in a reply from pulling it back.
            self->m_deadlineMs = qMax(self->m_deadlineMs, sentAtMs + r.ttl * 1000);
            self->m_deadlineTimer->start(int(qMax<qint64>(self->remainingMs(), 0)));
        });
}

void EtcdLeaseKeeper::onDeadline() {
    if (!m_running)
        return;
    // The timer may fire slightly before m_clock reaches the deadline; it is then armed again for
    // the rest.
    if (remainingMs() > 0) {
        m_deadlineTimer->start(int(remainingMs()));
        return;
    }
    lose(QStringLiteral("etcd lease %1 was not renewed within its %2 s")
             .arg(m_lease)
             .arg(m_ttlSeconds));
}

void EtcdLeaseKeeper::lose(const QString& reason) {
    stop();
    m_alive = false;
    if (m_lost)
        m_lost(reason); // last: the handler may destroy this keeper
}
