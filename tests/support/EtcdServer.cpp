// A single-member etcd on loopback for tests.
#include "support/EtcdServer.h"

#include "support/TestNet.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/types.h>

// Controls one etcd process and keeps its ports, data directory and log over restarts. start()
// picks the ports once, launches etcd, waits for its ready line in the log and then probes it over
// HTTP with answers(). stop() and kill() end the process but leave the data, so a later start()
// continues from it. Standard error is merged into standard output, so log() gathers both in
// m_log, which start() also searches.
EtcdServer::EtcdServer(const QString& name) : m_name(name) {
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

EtcdServer::~EtcdServer() {
    if (running()) {
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString EtcdServer::program() {
    return QStandardPaths::findExecutable(QStringLiteral("etcd"));
}

QString EtcdServer::skipReason() {
    if (program().isEmpty())
        return QStringLiteral("etcd is not installed (Debian package etcd-server)");
    return {};
}

QString EtcdServer::endpoint() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_clientPort);
}

bool EtcdServer::start(int timeoutMs) {
    m_error.clear();
    if (running()) {
        m_error = QStringLiteral("etcd is already running");
        return false;
    }
    const QString exe = program();
    if (exe.isEmpty() || !m_dir.isValid()) {
        m_error = exe.isEmpty() ? skipReason() : QStringLiteral("no temporary directory");
        return false;
    }
    // Ports are chosen only once, so endpoint() stays the same over restarts. The loop repeats
    // until the peer port differs from the client port.
    if (m_clientPort == 0) {
        m_clientPort = TestNet::freePort();
        do
            m_peerPort = TestNet::freePort();
        while (m_peerPort == m_clientPort);
    }
    const QString client = endpoint();
    const QString peer = QStringLiteral("http://127.0.0.1:%1").arg(m_peerPort);
    // The initial-cluster values count only for the first start; later etcd takes its membership
    // from the data directory, so the same arguments serve a restart.
    const QStringList arguments{
        QStringLiteral("--name"),
        m_name,
        QStringLiteral("--data-dir"),
        m_dir.filePath(QStringLiteral("data")),
        QStringLiteral("--listen-client-urls"),
        client,
        QStringLiteral("--advertise-client-urls"),
        client,
        QStringLiteral("--listen-peer-urls"),
        peer,
        QStringLiteral("--initial-advertise-peer-urls"),
        peer,
        QStringLiteral("--initial-cluster"),
        m_name + u'=' + peer,
        QStringLiteral("--initial-cluster-state"),
        QStringLiteral("new"),
    };
    const qsizetype logStart = log().size(); // earlier runs' lines do not count
    m_process.setWorkingDirectory(m_dir.path());
    m_process.start(exe, arguments);
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("etcd did not start: ") + m_process.errorString();
        return false;
    }
    // Up means answering a read through the gateway, as the code under test will ask it; etcd
    // says when it starts serving, so the probes begin only then.
    QElapsedTimer clock;
    clock.start();
    // Both waits share one budget: if the ready line comes after 3000 of 20000 ms, the probes get
    // the remaining 17000, and never less than 1. Each wait also ends when the process exits,
    // which saves the rest of the time.
    const bool up =
        QTest::qWaitFor(
            [&] {
                return !running() || log().indexOf("ready to serve client requests", logStart) >= 0;
            },
            timeoutMs) &&
        QTest::qWaitFor([this] { return !running() || answers(); },
                        int(qMax<qint64>(timeoutMs - clock.elapsed(), 1)));
    // `up` is also true when etcd exited during a wait, so running() has to be checked as well.
    if (!up || !running()) {
        m_error = QStringLiteral("etcd did not answer within %1 ms; its log ends with: %2")
                      .arg(timeoutMs)
                      .arg(QString::fromUtf8(log().right(2000)));
        stop();
        return false;
    }
    return true;
}

// Sends one range request and accepts only status 200 with a "header" in the body. It runs the
// event loop while waiting, and the reply is deleted together with the local manager at the
// return.
bool EtcdServer::answers() {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(endpoint() + QStringLiteral("/v3/kv/range")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Shorter than the 2000 ms wait below, so a server that accepts the connection but stays
    // silent normally ends as a finished, failed reply.
    request.setTransferTimeout(1000);
    QPointer<QNetworkReply> reply = network.post(request, QByteArrayLiteral("{\"key\":\"AA==\"}"));
    (void)QTest::qWaitFor([&] { return !reply || reply->isFinished(); }, 2000);
    const bool ok = reply && reply->isFinished() &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
                    reply->readAll().contains("\"header\"");
    if (reply && !reply->isFinished())
        reply->abort();
    return ok;
}

bool EtcdServer::stop(int timeoutMs) {
    if (!running())
        return true;
    // A stopped process does not act on SIGTERM. It stays pending until SIGCONT lets the process
    // run again, and for one that was not frozen SIGCONT changes nothing.
    const auto pid = pid_t(m_process.processId());
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    log();
    return !running();
}

bool EtcdServer::kill() {
    if (!running())
        return true;
    m_process.kill();
    m_process.waitForFinished(5000);
    log();
    return !running();
}

// A stopped process still counts as running(), so start() refuses it until it has been stopped or
// killed.
void EtcdServer::freeze() {
    if (running())
        ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void EtcdServer::thaw() {
    if (running())
        ::kill(pid_t(m_process.processId()), SIGCONT);
}

QByteArray EtcdServer::log() {
    // Before the first start the device is not open, and reading from it would only give a Qt
    // warning.
    if (m_process.isOpen())
        m_log += m_process.readAll();
    return m_log;
}
