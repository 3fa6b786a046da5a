// The two documents of the Center's status port, built from the live server at each call:
// /status as JSON (nodes, sessions in set-up and relaying; times in UTC as ISO 8601 with
// milliseconds, like the log's) and /metrics in the Prometheus text exposition format (the
// process series, build information, gauges of what is live, and counters since start, each
// from 0).
// Does not own the server; the server must outlive it.
#pragma once

#include <QByteArray>
#include <QDateTime>

class CenterCluster;
class CenterServer;
class QJsonObject;

class CenterStatus {
public:
    explicit CenterStatus(const CenterServer& server);

    QByteArray json() const;
    QByteArray prometheus() const;

    // A Prometheus label value: backslash, double quote and line feed escaped.
    static QByteArray labelValue(const QString& text);

private:
    void appendTransports(QByteArray& out) const;
    void appendCluster(QByteArray& out) const;
    QJsonObject clusterJson(const CenterCluster& cluster) const;

    const CenterServer& m_server;
    QDateTime m_startedAt;
};
