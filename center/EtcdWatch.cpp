// A streamed POST to etcd's /v3/watch, read as it arrives.
#include "center/EtcdWatch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

// A message of the stream is small unless it carries values; this bounds what an endless object
// (or a peer that is not etcd) can make the watch hold.
constexpr qsizetype kMaxMessageBytes = 64 * 1024 * 1024;

} // namespace

// Only prepares the watch; no request is sent before start(). The first endpoint is taken modulo
// the list size (4 of 3 endpoints gives index 1), and an empty list is kept out of the division
// and reported later by attempt().
EtcdWatch::EtcdWatch(const QStringList& endpoints, int firstEndpoint, int timeoutMs,
                     const QByteArray& prefix, qint64 fromRevision,
                     EtcdClient::WatchHandlers handlers)
    : m_endpoints(endpoints),
      m_endpoint(endpoints.isEmpty() ? 0 : firstEndpoint % endpoints.size()),
      m_timeoutMs(timeoutMs), m_prefix(prefix), m_nextRevision(fromRevision),
      m_handlers(std::move(handlers)), m_network(new QNetworkAccessManager),
      m_timer(new QTimer(this)) {
    m_network->setProxy(QNetworkProxy::NoProxy);
    // A redirect is not followed: it reaches onFinished() as a 3xx status and ends the watch
    // there.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &EtcdWatch::onTimeout);
}

EtcdWatch::~EtcdWatch() {
    m_state = State::Ended;
    dropReply();
    // From the event loop: a handler may destroy this watch while its reply is emitting.
    m_network->deleteLater();
}

QString EtcdWatch::endpoint() const {
    return m_endpoints.value(m_endpoint);
}

// Works once per watch, since no path leads back to Idle. If cancel() runs before the queued call,
// the state is Ended and no request goes out; if the watch is destroyed first, the timer's context
// object drops the call.
void EtcdWatch::start() {
    if (m_state != State::Idle)
        return;
    m_state = State::Connecting;
    // From the event loop, so that even "no endpoint" is reported after the caller returns.
    QTimer::singleShot(0, this, [this] {
        if (m_state == State::Connecting && !m_reply)
            attempt();
    });
}

// Ends the watch silently: with the state already Ended, a later end() returns before it reaches
// the handler.
void EtcdWatch::cancel() {
    m_state = State::Ended;
    m_timer->stop();
    dropReply();
}

// The member is cleared and the signals are disconnected before abort(), because abort() emits
// finished() at once and would otherwise re-enter onFinished(). Deletion is deferred since this
// can run inside one of the reply's own signals.
void EtcdWatch::dropReply() {
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void EtcdWatch::attempt() {
    if (m_endpoints.isEmpty()) {
        end(EtcdClient::WatchEnd::Broken, QStringLiteral("no etcd endpoint configured"), 0);
        return;
    }
    ++m_attempts;
    // A half-received message from the previous endpoint must not be joined to the new stream, so
    // buffer and scan state are reset together.
    m_buffer.clear();
    m_scan = Scan{};
    // An empty prefix means every key, so the range starts at a single zero byte, the smallest key
    // there is.
    const QByteArray key = m_prefix.isEmpty() ? QByteArray(1, '\0') : m_prefix;
    QJsonObject create{{QStringLiteral("key"), QString::fromLatin1(key.toBase64())},
                       {QStringLiteral("range_end"),
                        QString::fromLatin1(EtcdClient::prefixEnd(m_prefix).toBase64())}};
    if (m_nextRevision > 0)
        create.insert(QStringLiteral("start_revision"), QString::number(m_nextRevision));
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("create_request"), create}})
                                .toJson(QJsonDocument::Compact);
    QNetworkRequest http(QUrl(endpoint() + QStringLiteral("/v3/watch")));
    http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_reply = m_network->post(http, body);
    connect(m_reply, &QNetworkReply::readyRead, this, &EtcdWatch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &EtcdWatch::onFinished);
    // Bounds only the wait for the "created" message, which stops the timer. A confirmed watch may
    // then stay quiet for any length of time.
    m_timer->start(m_timeoutMs);
}

// Moves on only while the watch is unconfirmed. With three endpoints and a start at index 2, the
// order is 2, 0, 1, and a third failure ends the watch. Once it is Watching, a broken stream ends
// it at once, and the owner resumes from nextRevision.
void EtcdWatch::retryOrEnd(const QString& error) {
    dropReply();
    m_timer->stop();
    if (m_state == State::Connecting && m_attempts < m_endpoints.size()) {
        m_endpoint = (m_endpoint + 1) % m_endpoints.size();
        attempt();
        return;
    }
    const QString text =
        m_state == State::Connecting && m_endpoints.size() > 1
            ? QStringLiteral("no etcd endpoint took the watch (%1 tried; last: %2)")
                  .arg(m_endpoints.size())
                  .arg(error)
            : error;
    end(EtcdClient::WatchEnd::Broken, text, 0);
}

void EtcdWatch::onTimeout() {
    if (m_state != State::Connecting)
        return;
    retryOrEnd(QStringLiteral("%1 did not confirm the watch within %2 ms")
                   .arg(endpoint())
                   .arg(m_timeoutMs));
}

void EtcdWatch::onReadyRead() {
    if (!m_reply)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        return; // the whole error body is read once the reply has finished
    m_buffer += m_reply->readAll();
    QList<QByteArray> messages;
    // Complete objects move to the local list and m_buffer keeps just the unfinished tail. Objects
    // found ahead of malformed bytes are still handled before the error is reported.
    const bool wellFormed = takeObjects(m_buffer, messages, m_scan);
    QPointer<EtcdWatch> self(this);
    for (const QByteArray& message : std::as_const(messages)) {
        if (!handleMessage(message) || !self)
            return;
    }
    // Checked after the complete objects have been taken out, so the limit applies to one
    // unfinished object and not to the total traffic of a long watch.
    if (!wellFormed || m_buffer.size() > kMaxMessageBytes) {
        const QString error =
            QStringLiteral("%1 sent a watch stream that is not JSON").arg(endpoint());
        if (m_state == State::Connecting)
            retryOrEnd(error);
        else
            end(EtcdClient::WatchEnd::Broken, error, 0);
    }
}

void EtcdWatch::onFinished() {
    if (!m_reply)
        return;
    // Whatever came with the end is still to be read.
    QPointer<EtcdWatch> self(this);
    onReadyRead();
    if (!self || !m_reply)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString error;
    // Status 0 means no HTTP response arrived, so the network error is the only explanation
    // available.
    if (status == 0) {
        error = QStringLiteral("%1: %2").arg(endpoint(), m_reply->errorString());
    } else if (status != 200) {
        const QByteArray body = m_reply->readAll();
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        const QString message = o.value(QStringLiteral("message")).toString();
        error =
            QStringLiteral("%1 refused the watch (HTTP %2): %3")
                .arg(endpoint())
                .arg(status)
                .arg(message.isEmpty() ? QString::fromUtf8(body.left(120).simplified()) : message);
        // A refusal below 500 is final and no other endpoint is asked; a 503, for example, falls
        // through to retryOrEnd().
        if (status < 500) {
            dropReply();
            m_timer->stop();
            end(EtcdClient::WatchEnd::Broken, error, 0);
            return;
        }
    } else {
        error = QStringLiteral("%1 ended the watch stream").arg(endpoint());
    }
    retryOrEnd(error);
}

// Returns false when the caller must stop: the watch has ended, or a handler cancelled or
// destroyed it. After false the caller may not touch any member.
bool EtcdWatch::handleMessage(const QByteArray& message) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &parseError);
    const QJsonObject outer = doc.object();
    if (!doc.isObject()) {
        end(EtcdClient::WatchEnd::Broken,
            QStringLiteral("%1 sent a watch message that is not JSON: %2")
                .arg(endpoint(), parseError.errorString()),
            0);
        return false;
    }
    if (!outer.contains(QStringLiteral("result"))) {
        const QJsonObject error = outer.value(QStringLiteral("error")).toObject();
        const QString text = error.value(QStringLiteral("message")).toString();
        end(EtcdClient::WatchEnd::Broken,
            QStringLiteral("%1 ended the watch: %2")
                .arg(endpoint(), text.isEmpty() ? QString::fromUtf8(message.left(120)) : text),
            0);
        return false;
    }
    const QJsonObject result = outer.value(QStringLiteral("result")).toObject();
    const qint64 revision = EtcdClient::headerRevision(result);
    const qint64 compactRevision = EtcdClient::int64Field(result, "compact_revision");
    // Tested before "canceled", so a message carrying both is reported as Compacted, with the
    // revision the owner needs to recover.
    if (compactRevision > 0) {
        end(EtcdClient::WatchEnd::Compacted,
            QStringLiteral("revision %1 is compacted (the oldest kept is %2)")
                .arg(m_nextRevision)
                .arg(compactRevision),
            compactRevision);
        return false;
    }
    if (result.value(QStringLiteral("canceled")).toBool()) {
        const QString reason = result.value(QStringLiteral("cancel_reason")).toString();
        end(EtcdClient::WatchEnd::Cancelled,
            reason.isEmpty() ? QStringLiteral("etcd cancelled the watch")
                             : QStringLiteral("etcd cancelled the watch: ") + reason,
            0);
        return false;
    }
    QPointer<EtcdWatch> self(this);
    if (result.value(QStringLiteral("created")).toBool() && m_state == State::Connecting) {
        m_state = State::Watching;
        m_timer->stop();
        // From now on, events after the revision etcd was at are all still to come.
        if (m_nextRevision <= 0 && revision > 0)
            m_nextRevision = revision + 1;
        if (m_handlers.started)
            m_handlers.started();
        // The started handler may have destroyed or cancelled the watch. The pointer is tested
        // first because m_state can't be read once the object is gone.
        if (!self || m_state == State::Ended)
            return false;
    }
    const QJsonArray events = result.value(QStringLiteral("events")).toArray();
    // A message without events, such as a bare confirmation, keeps the stream open and calls no
    // handler.
    if (events.isEmpty())
        return true;
    QList<EtcdClient::Event> delivered;
    delivered.reserve(events.size());
    for (const QJsonValue& v : events) {
        const QJsonObject e = v.toObject();
        EtcdClient::Event event;
        // Whatever is not "DELETE" counts as a Put, a missing type included.
        event.type = e.value(QStringLiteral("type")).toString() == QStringLiteral("DELETE")
                         ? EtcdClient::Event::Delete
                         : EtcdClient::Event::Put;
        event.keyValue = EtcdClient::keyValueFrom(e.value(QStringLiteral("kv")).toObject());
        // An event at revision 57 makes 58 the next one. Events of one transaction share a
        // revision, and qMax keeps the value from going back. It is advanced before the handler
        // runs, so a later end() reports the position after these events.
        m_nextRevision = qMax(m_nextRevision, event.keyValue.modRevision + 1);
        delivered.append(std::move(event));
    }
    if (m_handlers.events)
        m_handlers.events(delivered, revision);
    return self && m_state != State::Ended;
}

// The state guard makes the report happen at most once. Everything is shut down and copied into
// the local struct before the handler is called, and callers return afterwards without using the
// watch.
void EtcdWatch::end(EtcdClient::WatchEnd::Reason reason, const QString& error,
                    qint64 compactRevision) {
    if (m_state == State::Ended)
        return;
    m_state = State::Ended;
    m_timer->stop();
    dropReply();
    EtcdClient::WatchEnd end;
    end.reason = reason;
    end.error = error;
    end.compactRevision = compactRevision;
    end.nextRevision = m_nextRevision;
    if (m_handlers.ended)
        m_handlers.ended(end); // last: the handler may destroy this watch
}

// Splits the stream by counting brackets, without validating the JSON; handleMessage() parses each
// piece. Given {"a":1}, a newline and {"b", it appends the first object, leaves {"b" in the buffer
// and sets position to 4 with depth 1. The next read continues from there. Buffer and scan belong
// together: changing one without the other breaks the resume.
bool EtcdWatch::takeObjects(QByteArray& buffer, QList<QByteArray>& objects, Scan& scan) {
    const qsizetype n = buffer.size();
    qsizetype begin = 0; // where the object being scanned (or the next one) starts
    qsizetype i = scan.position;
    // The scan resumes where the last read stopped, so an object arriving in many reads is
    // looked at once, not once per read.
    while (i < n) {
        const char c = buffer.at(i);
        if (scan.depth == 0) {
            // Moving begin along drops the white space between objects, so it never piles up in
            // the buffer.
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                begin = ++i;
                continue;
            }
            if (c != '{') {
                buffer.remove(0, begin);
                scan = Scan{};
                return false;
            }
            scan.depth = 1;
            ++i;
            continue;
        }
        ++i;
        // Brackets inside a string don't count, and an escaped quote doesn't close it. Both flags
        // live in scan because a read can end in the middle of a string or right after a
        // backslash.
        if (scan.inString) {
            if (scan.escaped)
                scan.escaped = false;
            else if (c == '\\')
                scan.escaped = true;
            else if (c == '"')
                scan.inString = false;
            continue;
        }
        if (c == '"') {
            scan.inString = true;
        } else if (c == '{' || c == '[') {
            // Braces and brackets share one depth, so a mismatched pair passes here and is left
            // for the JSON parser.
            ++scan.depth;
        } else if ((c == '}' || c == ']') && --scan.depth == 0) {
            objects.append(buffer.mid(begin, i - begin));
            begin = i;
        }
    }
    buffer.remove(0, begin);
    // Position is relative to the trimmed buffer, whose first byte is now the start of the
    // unfinished object; it is 0 when nothing is left.
    scan.position = i - begin;
    return true;
}
