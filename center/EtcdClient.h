// An asynchronous client of etcd's v3 JSON gateway (HTTP POST of JSON to /v3/...), on Qt Network.
// Nothing here blocks: every operation returns at once and its callback runs later from the event
// loop, exactly once, with a result that says whether it worked and, if not, why in plain words.
// Owns its network access manager and every request in flight; the callbacks of requests still
// in flight when the client is destroyed are never called.
//
// Contract:
// - Endpoints: "http://host:port" or just "host:port". A request goes to the endpoint that last
//   answered; when it cannot connect, gets no complete answer within timeoutMs(), or the server
//   says it is unavailable (HTTP 5xx), the same request goes to the next endpoint, each endpoint
//   at most once per request. An error that etcd itself reports (HTTP 4xx: a lease not found, a
//   request refused) is final and carries etcd's message.
// - A reply that is not the JSON object etcd sends is an error, never a crash.
// - A write that timed out at one endpoint and is sent again to the next may have been applied
//   by the first: createIfAbsent() then reports "not created" with the caller's own value and
//   lease as the holder, which the caller recognises by its lease.
// - Keys and values are arbitrary bytes. etcd's int64 fields travel as JSON strings; a field
//   etcd leaves out is 0 (a revision, a lease, a TTL).
// - A callback may destroy the client.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class EtcdWatch;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class EtcdClient : public QObject {
public:
    // What every operation reports. `revision` is the store's revision in the reply's header.
    struct Result {
        bool ok = false;
        QString error; // empty when ok
        qint64 revision = 0;
    };
    struct KeyValue {
        QByteArray key;
        QByteArray value;
        qint64 createRevision = 0;
        qint64 modRevision = 0;
        qint64 version = 0;
        qint64 lease = 0; // 0: not attached to a lease
    };
    struct LeaseResult : Result {
        qint64 lease = 0;
        // grantLease: the TTL granted (etcd may raise a small one to its minimum).
        // keepAliveLease: the seconds left; 0 means the lease is gone (expired or revoked).
        qint64 ttl = 0;
    };
    // createIfAbsent, putIf, removeIf, remove.
    struct TxnResult : Result {
        // createIfAbsent: created; putIf/removeIf: the expected revision matched and the write
        // was done; remove: a key was there and is now deleted.
        bool succeeded = false;
        // When !succeeded: the key as it is now (createIfAbsent: the holder), or nothing when it
        // does not exist. When remove() succeeded: the key as it was before.
        std::optional<KeyValue> current;
    };
    struct RangeResult : Result {
        QList<KeyValue> keyValues; // in key order
    };
    struct Event {
        enum Type { Put, Delete };
        Type type = Put;
        KeyValue keyValue; // Delete: key and modRevision (the deletion's) only
    };

    // Why a watch ended. After an end the watch reports nothing more.
    struct WatchEnd {
        enum Reason {
            Broken,    // no endpoint took it, or the stream broke or ended (etcd stopped)
            Compacted, // fromRevision is older than the oldest revision etcd keeps
            Cancelled, // etcd cancelled it
        };
        Reason reason = Broken;
        QString error;
        qint64 compactRevision = 0; // Compacted: the oldest revision still there
        // Where a new watch picks up without missing or repeating an event: one past the last
        // revision delivered (or the revision the watch started from). After Compacted: range
        // again, then watch from the range's revision + 1.
        qint64 nextRevision = 0;
    };
    struct WatchHandlers {
        // Optional: etcd confirmed the watch; events from fromRevision on follow.
        std::function<void()> started;
        // Events in revision order (several per call when they came together); `revision` is
        // the header revision of the message that carried them.
        std::function<void(const QList<Event>& events, qint64 revision)> events;
        std::function<void(const WatchEnd& end)> ended;
    };

    using ResultCallback = std::function<void(const Result&)>;
    using LeaseCallback = std::function<void(const LeaseResult&)>;
    using TxnCallback = std::function<void(const TxnResult&)>;
    using RangeCallback = std::function<void(const RangeResult&)>;

    static constexpr int kDefaultTimeoutMs = 2000;

    explicit EtcdClient(const QStringList& endpoints, QObject* parent = nullptr);
    ~EtcdClient() override;

    // Normalised endpoints ("http://host:port"); malformed entries are left out.
    QStringList endpoints() const { return m_endpoints; }
    void setEndpoints(const QStringList& endpoints);
    // The bound on each attempt of a request (one endpoint), from sending to the whole reply.
    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int ms) { m_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs; }
    // The endpoint the next request goes to first.
    QString currentEndpoint() const;

    // Leases.
    void grantLease(qint64 ttlSeconds, LeaseCallback done);
    void keepAliveLease(qint64 lease, LeaseCallback done);
    void revokeLease(qint64 lease, ResultCallback done);

    // Writes `value` at `key` (attached to `lease` unless 0) only if the key does not exist, in
    // one transaction; otherwise reports the holder.
    void createIfAbsent(const QByteArray& key, const QByteArray& value, qint64 lease,
                        TxnCallback done);
    void put(const QByteArray& key, const QByteArray& value, qint64 lease, ResultCallback done);
    // Writes only if the key's mod revision is still `expectedModRevision` (0: the key is absent).
    void putIf(const QByteArray& key, const QByteArray& value, qint64 lease,
               qint64 expectedModRevision, TxnCallback done);
    void remove(const QByteArray& key, TxnCallback done);
    // Deletes only if the key's mod revision is still `expectedModRevision`.
    void removeIf(const QByteArray& key, qint64 expectedModRevision, TxnCallback done);
    // Deletes every key that starts with `prefix`; `revision` is the store's revision after it.
    void removePrefix(const QByteArray& prefix, ResultCallback done);

    // Drops the history before `revision` (watches from earlier revisions end Compacted).
    void compact(qint64 revision, ResultCallback done);

    // One key (at most one entry) or every key that starts with `prefix` (empty: all keys).
    void get(const QByteArray& key, RangeCallback done);
    void rangePrefix(const QByteArray& prefix, RangeCallback done);

    // Watches every key that starts with `prefix`, from `fromRevision` on (0: from now), with
    // this client's endpoints and time-out; reports through `handlers` (see EtcdWatch). The
    // watch uses its own connection, so it never holds up the requests above. Owned by the
    // caller; destroying it ends the watch without a report.
    std::unique_ptr<EtcdWatch> watchPrefix(const QByteArray& prefix, qint64 fromRevision,
                                           WatchHandlers handlers);

    // The end of the key range that covers every key starting with `prefix` (etcd's range_end).
    static QByteArray prefixEnd(const QByteArray& prefix);
    // "host:port" -> "http://host:port"; trailing slashes dropped; empty when unusable.
    static QString normalizeEndpoint(const QString& endpoint);
    // etcd's JSON helpers: an int64 sent as a string (or a number), a base64 field, a key-value.
    static qint64 int64Field(const QJsonObject& object, const char* name);
    static QByteArray bytesField(const QJsonObject& object, const char* name);
    static KeyValue keyValueFrom(const QJsonObject& object);
    static qint64 headerRevision(const QJsonObject& reply);

private:
    struct Reply {
        bool ok = false;
        QString error;
        QJsonObject json;
    };
    using ReplyHandler = std::function<void(const Reply&)>;
    struct Request;

    void post(const char* path, const QJsonObject& body, ReplyHandler handler);
    // A range request (`body` names the key or the key and its range end).
    void range(const QJsonObject& body, RangeCallback done);
    void send(const std::shared_ptr<Request>& request);
    void finish(const std::shared_ptr<Request>& request, bool timedOut);
    void txn(const QJsonObject& body, const QByteArray& key, TxnCallback done);

    QNetworkAccessManager* m_network; // not a child: deleted later (see the destructor)
    QStringList m_endpoints;
    int m_current = 0;
    int m_timeoutMs = kDefaultTimeoutMs;
};
