// One desktop agent per settings directory: the first start serves a local socket named after
// the directory; a later start on the same directory asks it to bring its window to the front
// and ends. The name lives in the abstract socket namespace, so a crashed agent leaves nothing
// behind that could block the next start. Owns the server and the connections it accepts.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum Claim {
        Serving,    // no agent had the directory: this process now has it
        HandedOver, // an agent of this user had it and has been asked to come forward
        Failed,     // the directory is held but its holder did not answer (said on stderr)
    };

    explicit SingleInstance(QObject* parent = nullptr);

    // Claims `dir` (an existing directory; symbolic links are resolved so that every path to
    // it is the same agent). Blocks for a few seconds at most, before any window exists.
    Claim claim(const QString& dir);

    // The socket name for `dir`: the user id and a hash of the canonical path.
    static QString serverName(const QString& dir);

    // Bytes a peer may send before it is dropped; the one request is "show\n".
    static constexpr int kMaxRequest = 64;
    static constexpr int kAnswerTimeoutMs = 3000;

Q_SIGNALS:
    // A later start on the same directory wants the window.
    void activationRequested();

private:
    void serveConnection();

    QLocalServer m_server;
};
