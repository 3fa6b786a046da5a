// Real Center and agents on loopback for end-to-end tests.
#include "support/CenterNetwork.h"

#include "center/CenterSettings.h"
#include "connectservice/CConnectServiceManager.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/TestNet.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

// Runs the Center and its agents as separate processes and carries TCP sessions through them.
// startCenter() has to come first, because agent() writes the centerPort it found into each
// agent's settings. startAgents() then creates the listener and both agents, and openSession()
// dials offerPort and takes the other end of the session from that listener. Progress is judged
// from the text the processes print, not from fixed delays.
CenterNetwork::CenterNetwork() = default;
CenterNetwork::~CenterNetwork() = default;

bool CenterNetwork::startCenter(quint16 port, const QByteArray& ini, const QStringList& arguments) {
    center = std::make_unique<DaemonProcess>(QStringLiteral("wharfcenter"));
    if (!ini.isEmpty())
        center->writeFile(QLatin1String(CenterSettings::kFileName), ini);
    if (!center->start(QStringList{QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                   QStringLiteral("--port"), QString::number(port)} +
                       arguments))
        return false;
    // With port 0 the number is known only to the Center, so it is taken from this log line:
    // "port=40123" captures 40123 for centerPort.
    static const QRegularExpression listening(QStringLiteral("event=listening .* port=(\\d+)"));
    QRegularExpressionMatch m;
    if (!QTest::qWaitFor(
            [&] {
                // The match keeps the subject string it was made from, so captured(1) can still be
                // read below, after this temporary has gone.
                m = listening.match(QString::fromUtf8(center->output()));
                return m.hasMatch();
            },
            10000)) {
        qWarning("the Center is not listening: %s", center->errorOutput().constData());
        return false;
    }
    centerPort = quint16(m.captured(1).toUInt());
    return true;
}

std::unique_ptr<DaemonProcess> CenterNetwork::agent(const QString& name,
                                                    const QByteArray& publicIni,
                                                    const QByteArray& connectIni) const {
    auto a = std::make_unique<DaemonProcess>();
    a->writeClientIni(centerPort, name);
    if (!publicIni.isEmpty())
        a->writeFile(QLatin1String(CPublicServiceManager::kFileName), publicIni);
    if (!connectIni.isEmpty())
        a->writeFile(QLatin1String(CConnectServiceManager::kFileName), connectIni);
    // The hook runs last, so a file it writes replaces one of the same name written above.
    if (prepareAgent)
        prepareAgent(*a, name);
    return a;
}

bool CenterNetwork::startAgents() {
    service = std::make_unique<LoopbackListener>();
    // The port has to be chosen before req is made, since it goes into req's settings file.
    offerPort = TestNet::freePort();
    pub = agent(QStringLiteral("pub"), "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=svc\nPORT=" +
                                           QByteArray::number(service->port()) + "\n");
    req = agent(QStringLiteral("req"), {},
                "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=pub\nSERVICENAME=svc\nPORT=" +
                    QByteArray::number(offerPort) + "\n");
    if (!pub->start() || !req->start())
        return false;
    // The output is collected from the Center's start on, so these lines may arrive in another
    // order: one that came early is still found when its turn comes.
    for (const QByteArray& line :
         {QByteArray("event=registered node=pub"), QByteArray("event=registered node=req"),
          QByteArray("event=list-sent node=req entries=1")}) {
        if (!centerLogHas(line)) {
            qWarning("not in the Center's log: %s", line.constData());
            return false;
        }
    }
    const QByteArray offer =
        "CTcpRepeater::start()-Listen() OK! Port=" + QByteArray::number(offerPort);
    // The Center's list-sent line shows only what the Center did; that the offer is open can be
    // read only in req's own output.
    if (!req->waitForOutput(offer)) {
        qWarning("not in req's output: %s", offer.constData());
        qWarning("req's output ends with: %s", req->output().right(3000).constData());
        qWarning("the Center's output ends with: %s", center->output().right(3000).constData());
        return false;
    }
    return true;
}

// The client stays owned by m_clients, and its pointer stays valid as that vector grows. The
// service end is simply the listener's next connection in arrival order, so the two ends belong
// together only if nothing else has connected to the service in between. If no service end arrives
// in time, the result is false although `*client` is already set.
bool CenterNetwork::openSession(QTcpSocket** client, QTcpSocket** serviceEnd) {
    m_clients.push_back(std::make_unique<QTcpSocket>());
    QTcpSocket* c = m_clients.back().get();
    // Right after the Center has sent its list, the requesting agent may still be opening
    // its port: a refused attempt is tried again.
    const bool connected = QTest::qWaitFor(
        [&] {
            // Brings the socket back to the unconnected state after a failed attempt, which
            // connectToHost() needs.
            c->abort();
            c->connectToHost(QHostAddress::LocalHost, offerPort);
            return c->waitForConnected(5000);
        },
        10000);
    if (!connected)
        return false;
    *client = c;
    *serviceEnd = service->next(10000);
    return *serviceEnd != nullptr;
}

bool CenterNetwork::centerLogHas(const QByteArray& text, int timeoutMs) {
    return center->waitForOutput(text, timeoutMs);
}
