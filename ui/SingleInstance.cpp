// Single agent per settings directory over an abstract-namespace local socket.
#include "ui/SingleInstance.h"

#include "platform/base/Trace.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShownAnswer = "shown\n";

// The user at the other end of a connected local socket, or -1 when it cannot be told.
long long peerUid(qintptr descriptor) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 ||
        getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return static_cast<long long>(credentials.uid);
}

bool sameUser(qintptr descriptor) {
    return peerUid(descriptor) == static_cast<long long>(getuid());
}
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    m_server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
}

QString SingleInstance::serverName(const QString& dir) {
    const QFileInfo info(dir);
    const QString canonical =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    const QByteArray hash =
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("wharfkeep-%1-%2").arg(getuid()).arg(QLatin1String(hash.left(32)));
}

SingleInstance::Claim SingleInstance::claim(const QString& dir) {
    const QString name = serverName(dir);
    // Two starts at once: only one can take the name, the other finds it taken and asks. A
    // holder that ends between our failed listen and our connect leaves the name free again,
    // so the claim is tried once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (m_server.listen(name)) {
            Trace::write("SingleInstance::claim() serving name=%s\n", qPrintable(name));
            return Serving;
        }
        QLocalSocket socket;
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(name);
        if (!socket.waitForConnected(kAnswerTimeoutMs))
            continue;
        // Another user cannot take over this user's agent by squatting on its name.
        if (!sameUser(socket.socketDescriptor())) {
            fprintf(stderr, "wharfkeep: %s: held by another user's program\n",
                    QFile::encodeName(dir).constData());
            return Failed;
        }
        socket.write(kShowRequest);
        QByteArray answer;
        while (socket.waitForBytesWritten(kAnswerTimeoutMs)) {
        }
        while (!answer.contains('\n') && socket.waitForReadyRead(kAnswerTimeoutMs))
            answer += socket.read(kMaxRequest);
        if (answer.startsWith(kShownAnswer)) {
            fprintf(stderr, "wharfkeep: already running for %s: its window is brought forward\n",
                    QFile::encodeName(dir).constData());
            return HandedOver;
        }
        fprintf(stderr, "wharfkeep: already running for %s, but it did not answer\n",
                QFile::encodeName(dir).constData());
        return Failed;
    }
    fprintf(stderr, "wharfkeep: %s: cannot claim the settings directory: %s\n",
            QFile::encodeName(dir).constData(), qPrintable(m_server.errorString()));
    return Failed;
}

void SingleInstance::serveConnection() {
    while (QLocalSocket* accepted = m_server.nextPendingConnection()) {
        QPointer<QLocalSocket> socket(accepted);
        connect(accepted, &QLocalSocket::disconnected, accepted, &QObject::deleteLater);
        if (!sameUser(accepted->socketDescriptor())) {
            accepted->abort();
            accepted->deleteLater();
            continue;
        }
        // A peer that says nothing, or too much, is dropped; nothing waits for it.
        QTimer::singleShot(kAnswerTimeoutMs, accepted, [socket] {
            if (socket)
                socket->abort();
        });
        connect(accepted, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket)
                return;
            const QByteArray request = socket->peek(kMaxRequest);
            if (request.startsWith(kShowRequest)) {
                socket->read(kShowRequest.size());
                Trace::write("SingleInstance::serveConnection() show requested\n");
                socket->write(kShownAnswer);
                socket->disconnectFromServer();
                Q_EMIT activationRequested();
            } else if (request.size() >= kMaxRequest || request.contains('\n') ||
                       !kShowRequest.startsWith(request)) {
                socket->abort();
            }
        });
    }
}
