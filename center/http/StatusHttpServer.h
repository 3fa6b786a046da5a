// The Center's optional status port: HTTP GET /status (JSON) and GET /metrics (Prometheus
// text) on 127.0.0.1, 404 for anything else, behind BoundedTcpServer's bounds. The documents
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

    // Listens on 127.0.0.1:`port` (0: any free port). False with *error set on failure.
    bool start(quint16 port, QString* error);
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
