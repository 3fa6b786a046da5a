// etcd's v3 JSON gateway through Qt Network, one POST per operation.
#include "center/EtcdClient.h"

#include "center/EtcdWatch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

// Turns each etcd operation into a JSON body and each answer into a typed result. An operation
// calls post(), which makes a Request; send() starts one attempt at it, and finish() either sends
// it on to the next endpoint or calls the handler, where the operation's lambda reads the reply.
// The requests share m_current, the endpoint a new request starts with, which finish() moves on
// after a failure. Keys and values travel as base64, since they may hold arbitrary bytes.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// The gateway's JSON carries 64-bit integers as strings, because a JSON number read as a double is
// exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
QString int64Text(qint64 value) {
    return QString::number(value);
}

// Lease 0 stands for no lease, and the field is then left out.
QJsonObject putRequest(const QByteArray& key, const QByteArray& value, qint64 lease) {
    QJsonObject put{{QStringLiteral("key"), b64(key)}, {QStringLiteral("value"), b64(value)}};
    if (lease != 0)
        put.insert(QStringLiteral("lease"), int64Text(lease));
    return put;
}

// `target` says what etcd compares and `field` carries the expected value, so the two must belong
// together: "CREATE" with create_revision, "MOD" with mod_revision.
QJsonObject compare(const QByteArray& key, const char* target, const char* field, qint64 expected) {
    return QJsonObject{{QStringLiteral("key"), b64(key)},
                       {QStringLiteral("target"), QLatin1String(target)},
                       {QStringLiteral("result"), QStringLiteral("EQUAL")},
                       {QLatin1String(field), int64Text(expected)}};
}

// The failure branch of the conditional writes. It reads the key within the same transaction, so
// the caller gets the very state that made the comparison fail, with no second request that could
// see a later one.
QJsonArray rangeOf(const QByteArray& key) {
    return QJsonArray{QJsonObject{
        {QStringLiteral("request_range"), QJsonObject{{QStringLiteral("key"), b64(key)}}}}};
}

// The message of an error reply from the gateway ({"error", "message", "code"}), or the start of
// whatever else came.
QString errorText(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        // toString() gives an empty string for a member that is absent or not a string. An "error"
        // that is itself an object is therefore passed over, and the start of the body is quoted
        // below.
        const QString message = o.value(QStringLiteral("message")).toString();
        if (!message.isEmpty())
            return message;
        const QString error = o.value(QStringLiteral("error")).toString();
        if (!error.isEmpty())
            return error;
    }
    const QByteArray start = body.left(120).simplified();
    return start.isEmpty() ? QStringLiteral("an empty reply")
                           : QStringLiteral("\"%1\"").arg(QString::fromUtf8(start));
}

} // namespace

// One operation across all its attempts. The lambdas connected in send() share ownership of it. A
// null `reply` means that no attempt is running, which finish() relies on.
struct EtcdClient::Request {
    QByteArray path;
    QByteArray body;
    ReplyHandler handler;
    int endpoint = 0;
    int attempts = 0;
    QString lastError;
    QPointer<QNetworkReply> reply;
    QTimer* timer = nullptr;
};

// The access manager gets no parent, so that destroying this object does not delete it on the
// spot; the destructor hands it to the event loop.
EtcdClient::EtcdClient(const QStringList& endpoints, QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager) {
    // The gateway speaks plain HTTP/1.1; no proxy stands between a Center and its etcd.
    m_network->setProxy(QNetworkProxy::NoProxy);
    // Redirects are not followed: a 3xx status reaches finish() as it is and ends the request as
    // refused.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    setEndpoints(endpoints);
}

EtcdClient::~EtcdClient() {
    // Requests in flight end here, unreported. The access manager (and the replies it owns) goes
    // from the event loop: this client may be destroyed by a handler called while one of those
    // replies is still emitting a signal.
    const auto replies = m_network->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        // Disconnected first, because abort() emits finished(), which would call finish() on a
        // client that is being destroyed.
        reply->disconnect(this);
        reply->abort();
    }
    m_network->deleteLater();
}

void EtcdClient::setEndpoints(const QStringList& endpoints) {
    m_endpoints.clear();
    for (const QString& e : endpoints) {
        const QString normalized = normalizeEndpoint(e);
        if (!normalized.isEmpty() && !m_endpoints.contains(normalized))
            m_endpoints.append(normalized);
    }
    m_current = 0;
}

QString EtcdClient::currentEndpoint() const {
    return m_endpoints.isEmpty() ? QString() : m_endpoints.at(m_current % m_endpoints.size());
}

QString EtcdClient::normalizeEndpoint(const QString& endpoint) {
    QString text = endpoint.trimmed();
    // send() appends a path that begins with a slash, so the endpoint must not end in one.
    while (text.endsWith(u'/'))
        text.chop(1);
    if (text.isEmpty())
        return {};
    if (!text.contains(QStringLiteral("://")))
        text.prepend(QStringLiteral("http://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("http") || url.host().isEmpty() ||
        url.port() <= 0 || !url.path().isEmpty() || url.hasQuery())
        return {};
    return url.toString();
}

// The first key after all those that start with `prefix`, for use as an exclusive range end. "ab"
// gives "ac". A last byte of 0xff cannot be raised, so it is cut off and the one before it is
// raised: "a\xff" gives "b".
QByteArray EtcdClient::prefixEnd(const QByteArray& prefix) {
    QByteArray end = prefix;
    while (!end.isEmpty()) {
        // Read as unsigned: where char is signed, 0xff would be -1 and pass the test below.
        const auto last = quint8(end.back());
        if (last < 0xff) {
            end.back() = char(last + 1);
            return end;
        }
        end.chop(1);
    }
    // Every key (etcd reads "\0" as the end of "everything from key on").
    return QByteArray(1, '\0');
}

// Accepts a string or a plain number. A field that is absent or unreadable reads as 0, so callers
// cannot tell it from a real 0.
qint64 EtcdClient::int64Field(const QJsonObject& object, const char* name) {
    const QJsonValue v = object.value(QLatin1String(name));
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? n : 0;
    }
    if (v.isDouble())
        return qint64(v.toDouble());
    return 0;
}

QByteArray EtcdClient::bytesField(const QJsonObject& object, const char* name) {
    return QByteArray::fromBase64(object.value(QLatin1String(name)).toString().toLatin1());
}

// Members missing from the JSON become 0 or empty; a key without a lease thus has lease 0.
EtcdClient::KeyValue EtcdClient::keyValueFrom(const QJsonObject& object) {
    KeyValue kv;
    kv.key = bytesField(object, "key");
    kv.value = bytesField(object, "value");
    kv.createRevision = int64Field(object, "create_revision");
    kv.modRevision = int64Field(object, "mod_revision");
    kv.version = int64Field(object, "version");
    kv.lease = int64Field(object, "lease");
    return kv;
}

// The store's revision when etcd answered, which is not the revision of any one key; 0 when the
// reply has no header.
qint64 EtcdClient::headerRevision(const QJsonObject& reply) {
    return int64Field(reply.value(QStringLiteral("header")).toObject(), "revision");
}

// The handler is not called from within this function, even when there is no endpoint, so a caller
// may finish setting up its own state after the call. Destroying the client drops the handler
// uncalled.
void EtcdClient::post(const char* path, const QJsonObject& body, ReplyHandler handler) {
    auto request = std::make_shared<Request>();
    request->path = path;
    request->body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request->handler = std::move(handler);
    request->endpoint = m_current;
    if (m_endpoints.isEmpty()) {
        // Reported from the event loop like every other outcome.
        QTimer::singleShot(0, this, [request] {
            request->handler(Reply{false, QStringLiteral("no etcd endpoint configured"), {}});
        });
        return;
    }
    send(request);
}

// Starts one attempt with a timer of its own. The time limit therefore holds for each attempt and
// not for the whole operation: with 3 endpoints and 2000 ms, a request can take about 6000 ms
// before it fails.
void EtcdClient::send(const std::shared_ptr<Request>& request) {
    const QString endpoint = m_endpoints.at(request->endpoint % m_endpoints.size());
    QNetworkRequest http(QUrl(endpoint + QLatin1String(request->path)));
    http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Counted here, the first attempt included, so that finish() can stop after as many attempts
    // as there are endpoints.
    ++request->attempts;
    request->reply = m_network->post(http, request->body);
    request->timer = new QTimer(this);
    request->timer->setSingleShot(true);
    connect(request->timer, &QTimer::timeout, this, [this, request] { finish(request, true); });
    connect(request->reply, &QNetworkReply::finished, this,
            [this, request] { finish(request, false); });
    request->timer->start(m_timeoutMs);
}

// Reached from the timer or from the reply, whichever comes first. That call clears
// request->reply, and a second one returns at the check below.
void EtcdClient::finish(const std::shared_ptr<Request>& request, bool timedOut) {
    QNetworkReply* reply = request->reply;
    if (!reply)
        return; // already handled
    request->reply = nullptr;
    request->timer->stop();
    request->timer->deleteLater();
    request->timer = nullptr;
    // Needed before abort(), which emits finished(). A signal from this reply could otherwise be
    // taken for one of the next attempt, whose reply will then be in the same Request.
    reply->disconnect(this);
    const QString endpoint = m_endpoints.value(request->endpoint % m_endpoints.size());

    Reply result;
    bool tryNext = false;
    if (timedOut) {
        reply->abort();
        result.error =
            QStringLiteral("no answer from %1 within %2 ms").arg(endpoint).arg(m_timeoutMs);
        // A timeout does not tell whether etcd carried out the request, so an operation sent on
        // may take effect twice. A createIfAbsent() that had succeeded unseen then comes back with
        // succeeded false and its own value in `current`.
        tryNext = true;
    } else {
        // Reads as 0 when no HTTP status was received.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        if (status == 0 || (status == 200 && reply->error() != QNetworkReply::NoError)) {
            // No HTTP answer at all (refused, reset, closed, not HTTP), or one cut short.
            result.error = QStringLiteral("%1: %2").arg(endpoint, reply->errorString());
            tryNext = true;
        } else if (status >= 500) {
            // A 5xx is the trouble of this one endpoint, so another is tried.
            result.error = QStringLiteral("%1 is unavailable (HTTP %2): %3")
                               .arg(endpoint)
                               .arg(status)
                               .arg(errorText(body));
            tryNext = true;
        } else if (status != 200) {
            // Any other status is taken as etcd's answer to the request itself and is final; no
            // other endpoint is asked.
            result.error = QStringLiteral("etcd refused the request (HTTP %1): %2")
                               .arg(status)
                               .arg(errorText(body));
        } else {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
            if (!doc.isObject()) {
                // Also final. JSON that parses but is an array, for example, leaves parseError at
                // NoError, hence the second wording.
                result.error = QStringLiteral("%1 sent a reply that is not a JSON object: %2")
                                   .arg(endpoint, parseError.error != QJsonParseError::NoError
                                                      ? parseError.errorString()
                                                      : QStringLiteral("not an object"));
            } else {
                result.ok = true;
                result.json = doc.object();
            }
        }
    }
    reply->deleteLater();

    if (tryNext) {
        request->lastError = result.error;
        // With 3 endpoints and a start at index 2, the attempts go to 2, 0 and 1. m_current moves
        // along before each new attempt, so requests posted meanwhile do not start at the endpoint
        // that just failed.
        if (request->attempts < m_endpoints.size()) {
            request->endpoint = (request->endpoint + 1) % m_endpoints.size();
            m_current = request->endpoint;
            send(request);
            return;
        }
        // After a full round this is the index the round began with, unless the list has changed:
        // in the example above, (1 + 1) % 3 = 2.
        m_current = (request->endpoint + 1) % m_endpoints.size();
        // With a single endpoint, its own message is kept, as there is no round to sum up.
        if (m_endpoints.size() > 1)
            result.error = QStringLiteral("no etcd endpoint answered (%1 tried; last: %2)")
                               .arg(m_endpoints.size())
                               .arg(result.error);
    }
    // Last: the handler may destroy this client.
    request->handler(result);
}

// The ttl in the result is the one etcd granted, which may differ from the one asked for.
void EtcdClient::grantLease(qint64 ttlSeconds, LeaseCallback done) {
    post("/v3/lease/grant", QJsonObject{{QStringLiteral("TTL"), int64Text(ttlSeconds)}},
         [done = std::move(done)](const Reply& reply) {
             LeaseResult r;
             r.ok = reply.ok;
             r.error = reply.error;
             if (reply.ok) {
                 r.revision = headerRevision(reply.json);
                 r.lease = int64Field(reply.json, "ID");
                 r.ttl = int64Field(reply.json, "TTL");
                 const QString refused = reply.json.value(QStringLiteral("error")).toString();
                 // A reply with HTTP 200 can still carry a refusal in "error", and an ID of 0 is
                 // no lease, so both turn ok to false.
                 if (!refused.isEmpty() || r.lease == 0) {
                     r.ok = false;
                     r.error = refused.isEmpty()
                                   ? QStringLiteral("etcd granted no lease")
                                   : QStringLiteral("etcd granted no lease: ") + refused;
                 }
             }
             done(r);
         });
}

// For a lease that has expired or is unknown, etcd answers with a TTL of 0 and no error. Such a
// result has ok true and ttl 0, so the caller must look at ttl as well as ok.
void EtcdClient::keepAliveLease(qint64 lease, LeaseCallback done) {
    post("/v3/lease/keepalive", QJsonObject{{QStringLiteral("ID"), int64Text(lease)}},
         [lease, done = std::move(done)](const Reply& reply) {
             LeaseResult r;
             r.ok = reply.ok;
             r.error = reply.error;
             r.lease = lease;
             if (reply.ok) {
                 // A streamed call: its one answer comes as {"result": {...}}, or {"error": ...}.
                 const QJsonObject result = reply.json.value(QStringLiteral("result")).toObject();
                 if (result.isEmpty()) {
                     r.ok = false;
                     r.error = QStringLiteral("etcd did not renew lease %1: %2")
                                   .arg(lease)
                                   .arg(errorText(QJsonDocument(reply.json).toJson()));
                 } else {
                     r.revision = headerRevision(result);
                     r.ttl = int64Field(result, "TTL");
                 }
             }
             done(r);
         });
}

// etcd deletes the keys attached to a lease when it is revoked.
void EtcdClient::revokeLease(qint64 lease, ResultCallback done) {
    post("/v3/lease/revoke", QJsonObject{{QStringLiteral("ID"), int64Text(lease)}},
         [done = std::move(done)](const Reply& reply) {
             done(Result{reply.ok, reply.error, reply.ok ? headerRevision(reply.json) : 0});
         });
}

// Sends a compare-then-write transaction and reads its outcome. ok says that etcd answered and
// succeeded that the comparison held, so a lost race is ok true with succeeded false. `current` is
// then the key as it stands, or is left at its default when the key does not exist.
void EtcdClient::txn(const QJsonObject& body, const QByteArray& key, TxnCallback done) {
    post("/v3/kv/txn", body, [key, done = std::move(done)](const Reply& reply) {
        TxnResult r;
        r.ok = reply.ok;
        r.error = reply.error;
        if (reply.ok) {
            r.revision = headerRevision(reply.json);
            r.succeeded = reply.json.value(QStringLiteral("succeeded")).toBool();
            if (!r.succeeded) {
                // The failure branch holds the one request from rangeOf(), so its result is entry
                // 0.
                const QJsonArray responses =
                    reply.json.value(QStringLiteral("responses")).toArray();
                const QJsonArray kvs = responses.at(0)
                                           .toObject()
                                           .value(QStringLiteral("response_range"))
                                           .toObject()
                                           .value(QStringLiteral("kvs"))
                                           .toArray();
                for (const QJsonValue& v : kvs) {
                    KeyValue kv = keyValueFrom(v.toObject());
                    if (kv.key == key) {
                        r.current = std::move(kv);
                        break;
                    }
                }
            }
        }
        done(r);
    });
}

// In etcd a key that does not exist has create_revision 0, so the comparison holds just when the
// key is absent.
void EtcdClient::createIfAbsent(const QByteArray& key, const QByteArray& value, qint64 lease,
                                TxnCallback done) {
    const QJsonObject body{
        {QStringLiteral("compare"), QJsonArray{compare(key, "CREATE", "create_revision", 0)}},
        {QStringLiteral("success"),
         QJsonArray{QJsonObject{{QStringLiteral("request_put"), putRequest(key, value, lease)}}}},
        {QStringLiteral("failure"), rangeOf(key)}};
    txn(body, key, std::move(done));
}

// Writes only if the key is unchanged since the caller read it. If it was read at mod_revision 41
// and another write has made that 57, the comparison with 41 fails, nothing is written, and
// `current` brings the value of 57. An expected revision of 0 asks for an absent key.
void EtcdClient::putIf(const QByteArray& key, const QByteArray& value, qint64 lease,
                       qint64 expectedModRevision, TxnCallback done) {
    const QJsonObject body{
        {QStringLiteral("compare"),
         QJsonArray{compare(key, "MOD", "mod_revision", expectedModRevision)}},
        {QStringLiteral("success"),
         QJsonArray{QJsonObject{{QStringLiteral("request_put"), putRequest(key, value, lease)}}}},
        {QStringLiteral("failure"), rangeOf(key)}};
    txn(body, key, std::move(done));
}

// Deletes under the same condition as putIf(). A key that is already gone has mod_revision 0, so
// any other expected value gives succeeded false and no `current`.
void EtcdClient::removeIf(const QByteArray& key, qint64 expectedModRevision, TxnCallback done) {
    const QJsonObject body{
        {QStringLiteral("compare"),
         QJsonArray{compare(key, "MOD", "mod_revision", expectedModRevision)}},
        {QStringLiteral("success"),
         QJsonArray{QJsonObject{{QStringLiteral("request_delete_range"),
                                 QJsonObject{{QStringLiteral("key"), b64(key)}}}}}},
        {QStringLiteral("failure"), rangeOf(key)}};
    txn(body, key, std::move(done));
}

// Unconditional. The key ends up attached to the given lease alone; with lease 0, an earlier
// attachment ends. The revision returned is the key's new mod_revision, which a later putIf() can
// expect.
void EtcdClient::put(const QByteArray& key, const QByteArray& value, qint64 lease,
                     ResultCallback done) {
    post("/v3/kv/put", putRequest(key, value, lease), [done = std::move(done)](const Reply& reply) {
        done(Result{reply.ok, reply.error, reply.ok ? headerRevision(reply.json) : 0});
    });
}

// Asks etcd to return the deleted pair. Here `current` is what the key held before the deletion,
// unlike in txn(), where it is what still stands. A key that did not exist gives ok true with
// succeeded false.
void EtcdClient::remove(const QByteArray& key, TxnCallback done) {
    post("/v3/kv/deleterange",
         QJsonObject{{QStringLiteral("key"), b64(key)}, {QStringLiteral("prev_kv"), true}},
         [key, done = std::move(done)](const Reply& reply) {
             TxnResult r;
             r.ok = reply.ok;
             r.error = reply.error;
             if (reply.ok) {
                 r.revision = headerRevision(reply.json);
                 r.succeeded = int64Field(reply.json, "deleted") > 0;
                 const QJsonArray prev = reply.json.value(QStringLiteral("prev_kvs")).toArray();
                 if (!prev.isEmpty())
                     r.current = keyValueFrom(prev.at(0).toObject());
             }
             done(r);
         });
}

// Deletes the range from `prefix` up to prefixEnd(): for "a/" that is "a/" up to but not including
// "a0", as '0' follows '/'. An empty prefix deletes every key in the store.
void EtcdClient::removePrefix(const QByteArray& prefix, ResultCallback done) {
    // etcd takes no empty key; the single zero byte is the lowest key there is.
    const QByteArray key = prefix.isEmpty() ? QByteArray(1, '\0') : prefix;
    post("/v3/kv/deleterange",
         QJsonObject{{QStringLiteral("key"), b64(key)},
                     {QStringLiteral("range_end"), b64(prefixEnd(prefix))}},
         [done = std::move(done)](const Reply& reply) {
             done(Result{reply.ok, reply.error, reply.ok ? headerRevision(reply.json) : 0});
         });
}

// etcd discards the history before `revision`; the latest value of each key stays readable, while
// reads and watches at older revisions fail.
void EtcdClient::compact(qint64 revision, ResultCallback done) {
    post("/v3/kv/compaction", QJsonObject{{QStringLiteral("revision"), int64Text(revision)}},
         [done = std::move(done)](const Reply& reply) {
             done(Result{reply.ok, reply.error, reply.ok ? headerRevision(reply.json) : 0});
         });
}

namespace {

// A reply without "kvs" means that nothing matched, which is a success with an empty list.
EtcdClient::RangeResult rangeResult(const QJsonObject& json) {
    EtcdClient::RangeResult r;
    r.ok = true;
    r.revision = EtcdClient::headerRevision(json);
    const QJsonArray kvs = json.value(QStringLiteral("kvs")).toArray();
    r.keyValues.reserve(kvs.size());
    for (const QJsonValue& v : kvs)
        r.keyValues.append(EtcdClient::keyValueFrom(v.toObject()));
    return r;
}

} // namespace

// The common end of get() and rangePrefix(). Neither sets a limit, so all matches come in one
// reply. They show the store as of the result's revision; later changes begin at that revision +
// 1.
void EtcdClient::range(const QJsonObject& body, RangeCallback done) {
    post("/v3/kv/range", body, [done = std::move(done)](const Reply& reply) {
        if (!reply.ok) {
            RangeResult r;
            r.error = reply.error;
            done(r);
            return;
        }
        done(rangeResult(reply.json));
    });
}

// A key that does not exist is not an error: ok is true and keyValues is empty.
void EtcdClient::get(const QByteArray& key, RangeCallback done) {
    range(QJsonObject{{QStringLiteral("key"), b64(key)}}, std::move(done));
}

// Uses the same bounds as removePrefix(), so both cover the same keys for a given prefix.
void EtcdClient::rangePrefix(const QByteArray& prefix, RangeCallback done) {
    const QByteArray key = prefix.isEmpty() ? QByteArray(1, '\0') : prefix;
    range(QJsonObject{{QStringLiteral("key"), b64(key)},
                      {QStringLiteral("range_end"), b64(prefixEnd(prefix))}},
          std::move(done));
}

// The caller owns the watch, and this client keeps no pointer to it. The watch is given m_current
// so that it can begin with the endpoint this client is using, and it is already started when it
// is returned.
std::unique_ptr<EtcdWatch> EtcdClient::watchPrefix(const QByteArray& prefix, qint64 fromRevision,
                                                   WatchHandlers handlers) {
    auto watch = std::make_unique<EtcdWatch>(m_endpoints, m_current, m_timeoutMs, prefix,
                                             fromRevision, std::move(handlers));
    watch->start();
    return watch;
}
