// The Center's optional status port: HTTP GET (or HEAD) /status (JSON) and /metrics
// (Prometheus text), 404 for any other path and 405 for any other method, behind
// BoundedTcpServer's bounds. The documents
// come from callbacks, built afresh for each request. Owns its listener.
#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>

#include <functional>

class BoundedTcpServer;

class StatusHttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Document = std::function<QByteArray()>;

    StatusHttpServer(Document status, Document metrics, QObject* parent = nullptr);
    ~StatusHttpServer() override;

    // Listens on `address` (numeric) at `port` (0: any free port). False with *error set on
    // failure.
    bool start(const QString& address, quint16 port, QString* error);
    quint16 port() const;
    BoundedTcpServer* listener() const { return m_listener; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QByteArray ownMetrics() const;

    Document m_status;
    Document m_metrics;
    BoundedTcpServer* m_listener; // child of this
};
