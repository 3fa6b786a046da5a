// In-process agent for tests: a temporary program directory with a SkerlinClient.ini that
// points at a scripted Center, the four singletons, the connection driver, and the status
// texts and trace lines the agent produced.
#pragma once

#include "control/CControlConDriver.h"
#include "platform/base/CMsgLogManagerListener.h"
#include "support/ScriptedCenter.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class AgentFixture : public CMsgLogManagerListener {
public:
    // Writes the settings (extra "KEY=value" lines may be added to section SYSTEM) before the
    // singletons load them. Does not connect yet.
    explicit AgentFixture(const QStringList& extraSystemLines = {});
    ~AgentFixture() override;

    // Switches the connection on and waits until the Center has the agent and the agent is in
    // state 2. Takes the NodeRegister frame off the Center's queue into `nodeRegister`.
    bool connect(QByteArray* nodeRegister = nullptr);
    void notifyOnMessage(const QString& text) override { messages.append(text); }
    QString filePath(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    ScriptedCenter center;
    std::unique_ptr<CControlConDriver> driver;
    QStringList messages;
    QByteArray traces;
};
