// A relay network of our real programs on loopback for end-to-end tests: the wharfcenter,
// "pub" publishing "svc" (a listener the test plays) and "req" offering that service on a
// local port, and client sessions through them. Owns the processes, the service's listener
// and the clients.
#pragma once

#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

class CenterNetwork {
public:
    CenterNetwork();
    ~CenterNetwork();

    // The Center on 127.0.0.1 at `port` (0: a free one, read back from its log into
    // centerPort), with `ini` as its wharfcenter.ini unless empty and `arguments` added.
    // Replaces a Center started before. True once it listens.
    bool startCenter(quint16 port = 0, const QByteArray& ini = QByteArray(),
                     const QStringList& arguments = {});
    // An agent registering as `name` at this Center, with the service files that are not
    // empty; not started yet.
    std::unique_ptr<DaemonProcess> agent(const QString& name, const QByteArray& publicIni = {},
                                         const QByteArray& connectIni = {}) const;
    // Starts pub and req; true once both are registered, req has its list and its offer on
    // offerPort listens.
    bool startAgents();
    // A client through req's offer, with the service's end of the same session.
    bool openSession(QTcpSocket** client, QTcpSocket** serviceEnd);
    bool centerLogHas(const QByteArray& text, int timeoutMs = 10000);

    // Called for every agent made by agent(), after its settings are written: a test adds
    // what its network needs (TLS files and keys).
    std::function<void(DaemonProcess& agent, const QString& name)> prepareAgent;

    std::unique_ptr<DaemonProcess> center;
    quint16 centerPort = 0;
    std::unique_ptr<LoopbackListener> service; // the published service, played by the test
    std::unique_ptr<DaemonProcess> pub;
    std::unique_ptr<DaemonProcess> req;
    quint16 offerPort = 0; // where req offers pub's service

private:
    std::vector<std::unique_ptr<QTcpSocket>> m_clients;
};
