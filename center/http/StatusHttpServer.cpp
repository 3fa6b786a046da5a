// The Center's status port.
#include "center/http/StatusHttpServer.h"

#include "center/http/BoundedTcpServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QUrl>

// Construction only stores the callbacks and creates the listener; no port is open until start()
// succeeds. Whatever the callbacks capture must stay valid as long as requests can arrive.
StatusHttpServer::StatusHttpServer(Document status, Document metrics, QObject* parent)
    : QAbstractHttpServer(parent), m_status(std::move(status)), m_metrics(std::move(metrics)),
      m_listener(new BoundedTcpServer(this)) {}

StatusHttpServer::~StatusHttpServer() = default;

bool StatusHttpServer::start(const QString& address, quint16 port, QString* error) {
    const QHostAddress host(address);
    // QHostAddress parses numeric addresses only, so a host name gives a null host and listen() is
    // never tried; the message below repeats the test to pick its reason.
    if (host.isNull() || !m_listener->listen(host, port)) {
        // An IPv6 address gets brackets to keep its colons apart from the port: "::1" and 8080
        // read as [::1]:8080.
        const bool v6 = address.contains(u':');
        *error = QStringLiteral("status port %1:%2: %3")
                     .arg(v6 ? u'[' + address + u']' : address)
                     .arg(port)
                     .arg(host.isNull() ? QStringLiteral("not a numeric address")
                                        : m_listener->errorString());
        return false;
    }
    bind(m_listener);
    return true;
}

// After a start with port 0 this is the port the system picked.
quint16 StatusHttpServer::port() const {
    return m_listener->serverPort();
}

// The front's own counters, in the same format as the Center's.
QByteArray StatusHttpServer::ownMetrics() const {
    // Each sample's line is ended by the newline that opens the next string, the last one by the
    // final '\n'.
    return "# HELP wharfcenter_status_connections_closed_total Status-port connections closed "
           "unanswered, by the bound they crossed.\n"
           "# TYPE wharfcenter_status_connections_closed_total counter\n"
           "wharfcenter_status_connections_closed_total{bound=\"size\"} " +
           QByteArray::number(m_listener->closedOversized()) +
           "\nwharfcenter_status_connections_closed_total{bound=\"time\"} " +
           QByteArray::number(m_listener->closedSlow()) +
           "\nwharfcenter_status_connections_closed_total{bound=\"connections\"} " +
           QByteArray::number(m_listener->closedOverLimit()) + '\n';
}

bool StatusHttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // path() leaves out the query, so /status?x=1 matches, while /status/ does not.
    const QString path = request.url().path();
    const bool isStatus = path == QLatin1String("/status");
    if (!isStatus && path != QLatin1String("/metrics"))
        return false;
    const auto method = request.method();
    auto responder = makeResponder(request, socket);
    if (method != QHttpServerRequest::Method::Get && method != QHttpServerRequest::Method::Head) {
        // Both documents are read-only.
        responder.write("method not allowed\n",
                        {{"Content-Type", "text/plain"}, {"Allow", "GET, HEAD"}},
                        QHttpServerResponder::StatusCode::MethodNotAllowed);
        // Every branch that answers must report it: otherwise the byte count and deadline run on
        // into the next request of a kept-alive connection, which would then be closed early.
        m_listener->requestAnswered(socket);
        return true;
    }
    // Built for HEAD too, since Content-Length needs its size. The metrics callback's text must
    // end in a newline, or the first HELP line would join its last sample.
    const QByteArray body = isStatus ? m_status() : m_metrics() + ownMetrics();
    const QByteArray type =
        isStatus ? "application/json" : "text/plain; version=0.0.4; charset=utf-8";
    if (method == QHttpServerRequest::Method::Head) {
        // The headers GET would send, without the body.
        responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
        responder.writeHeaders(
            {{"Content-Type", type}, {"Content-Length", QByteArray::number(body.size())}});
        // The empty body still matters: the first writeBody() sends the blank line that ends the
        // headers.
        responder.writeBody(QByteArray());
    } else {
        responder.write(body, type, QHttpServerResponder::StatusCode::Ok);
    }
    m_listener->requestAnswered(socket);
    return true;
}

// Reached when handleRequest() returns false, so an unknown path gets 404 whatever its method.
void StatusHttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket)
        .write("not found\n", "text/plain", QHttpServerResponder::StatusCode::NotFound);
    m_listener->requestAnswered(socket);
}
