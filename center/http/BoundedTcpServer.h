// The status port's listener: hands each connection to the HTTP server, but holds it to bounds
// Qt's HTTP server (6.4) does not have. A request may take at most kMaxRequestBytes and
// kMaxRequestMs (from the connection's start or from the previous answer); a connection that
// crosses either is closed unanswered. At most kMaxConnections are open at once; a newcomer
// takes the place of the oldest connection that has nothing in flight (connected or answered,
// and silent since), so idle clients cannot lock the port; only when every connection is in
// the middle of a request is the newcomer closed. Owns the sockets it accepts (its children).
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

    // Connections closed since start, by the bound they crossed (an idle one dropped to make
    // room counts under the connection limit, like a newcomer refused).
    quint64 closedOversized() const { return m_closedOversized; }
    quint64 closedSlow() const { return m_closedSlow; }
    quint64 closedOverLimit() const { return m_closedOverLimit; }
    // Open connections, and those with nothing in flight (the ones a newcomer may replace).
    int connectedCount() const;
    int idleConnections() const;
    // Tests shorten the time bound.
    void setMaxRequestMs(int ms) { m_maxRequestMs = ms; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void closeConnection(QTcpSocket* socket);
    int openConnections();
    QTcpSocket* oldestIdle() const;

    int m_maxRequestMs = kMaxRequestMs;
    QList<QPointer<QTcpSocket>> m_open;
    quint64 m_closedOversized = 0;
    quint64 m_closedSlow = 0;
    quint64 m_closedOverLimit = 0;
};
