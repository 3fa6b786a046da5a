// A real etcd for tests: one member on free loopback ports with its data in a temporary
// directory, started, stopped (SIGTERM, then SIGKILL), frozen and thawed by pid, and started
// again on the same ports and data. Owns the directory and the process.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class EtcdServer {
public:
    explicit EtcdServer(const QString& name = QStringLiteral("wk-test"));
    ~EtcdServer();

    // The etcd program on PATH, or empty.
    static QString program();
    // Why etcd tests cannot run here (for QSKIP), or empty when they can.
    static QString skipReason();

    // Starts etcd (the first start picks the ports) and waits until it answers a read, at most
    // `timeoutMs`. False, with error() saying why, when it did not come up.
    bool start(int timeoutMs = 20000);
    // SIGTERM (a frozen etcd is thawed so that it can act on it), then SIGKILL once `timeoutMs`
    // passed. True when it ended.
    bool stop(int timeoutMs = 10000);
    // SIGKILL: an end without any goodbye.
    bool kill();
    void freeze(); // SIGSTOP: the ports stay open, nothing answers
    void thaw();   // SIGCONT
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    // "http://127.0.0.1:<client port>".
    QString endpoint() const;
    quint16 clientPort() const { return m_clientPort; }
    QString error() const { return m_error; }
    // Everything etcd logged so far.
    QByteArray log();

private:
    bool answers();

    QString m_name;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_clientPort = 0;
    quint16 m_peerPort = 0;
    QByteArray m_log;
    QString m_error;
};
