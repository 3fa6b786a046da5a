// The Center's status port.
#include "center/http/StatusHttpServer.h"

#include "center/http/BoundedTcpServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QUrl>

StatusHttpServer::StatusHttpServer(Document status, Document metrics, QObject* parent)
    : QAbstractHttpServer(parent), m_status(std::move(status)), m_metrics(std::move(metrics)),
      m_listener(new BoundedTcpServer(this)) {}

StatusHttpServer::~StatusHttpServer() = default;

bool StatusHttpServer::start(quint16 port, QString* error) {
    if (!m_listener->listen(QHostAddress::LocalHost, port)) {
        *error =
            QStringLiteral("status port 127.0.0.1:%1: %2").arg(port).arg(m_listener->errorString());
        return false;
    }
    bind(m_listener);
    return true;
}

quint16 StatusHttpServer::port() const {
    return m_listener->serverPort();
}

// The front's own counters, in the same format as the Center's.
QByteArray StatusHttpServer::ownMetrics() const {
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
    if (request.method() != QHttpServerRequest::Method::Get)
        return false;
    const QString path = request.url().path();
    QByteArray body;
    QByteArray type;
    if (path == QLatin1String("/status")) {
        body = m_status();
        type = "application/json";
    } else if (path == QLatin1String("/metrics")) {
        body = m_metrics() + ownMetrics();
        type = "text/plain; version=0.0.4; charset=utf-8";
    } else {
        return false;
    }
    makeResponder(request, socket).write(body, type, QHttpServerResponder::StatusCode::Ok);
    m_listener->requestAnswered(socket);
    return true;
}

void StatusHttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket)
        .write("not found\n", "text/plain", QHttpServerResponder::StatusCode::NotFound);
    m_listener->requestAnswered(socket);
}
