// The status port's listener: hands each connection to the HTTP server, but holds it to bounds
// Qt's HTTP server (6.4) does not have. A request may take at most kMaxRequestBytes and
// kMaxRequestMs (from the connection's start or from the previous answer); a connection that
// crosses either is closed unanswered. At most kMaxConnections are open at once; more are
// closed on arrival. Owns the sockets it accepts (they are its children).
#pragma once

#include <QList>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

class BoundedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    static constexpr qint64 kMaxRequestBytes = 8 * 1024;
    static constexpr int kMaxRequestMs = 5000;
    static constexpr int kMaxConnections = 32;

    explicit BoundedTcpServer(QObject* parent = nullptr);

    // The HTTP server answered a request on `socket`: the next request starts afresh.
    void requestAnswered(QTcpSocket* socket);

    // Connections closed since start, by the bound they crossed.
    quint64 closedOversized() const { return m_closedOversized; }
    quint64 closedSlow() const { return m_closedSlow; }
    quint64 closedOverLimit() const { return m_closedOverLimit; }
    // Tests shorten the time bound.
    void setMaxRequestMs(int ms) { m_maxRequestMs = ms; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void closeConnection(QTcpSocket* socket);
    int openConnections();

    int m_maxRequestMs = kMaxRequestMs;
    QList<QPointer<QTcpSocket>> m_open;
    quint64 m_closedOversized = 0;
    quint64 m_closedSlow = 0;
    quint64 m_closedOverLimit = 0;
};
