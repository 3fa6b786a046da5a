// In-process agent fixture.
#include "support/AgentFixture.h"

#include "app/CWharfkeepApp.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProgramDirectory.h"
#include "protocol/ControlMessageType.h"

#include <QFile>
#include <QTest>

// Sets up one agent in this process, pointed at the scripted centre's port. The settings file is
// complete before the singletons are created, so they find these values whenever they read it;
// extra lines join the [SYSTEM] section.
AgentFixture::AgentFixture(const QStringList& extraSystemLines) {
    AppLifetime::reset();
    Trace::setCapture(&traces);
    ProgramDirectory::set(dir.path());
    QFile ini(dir.filePath(QLatin1String(ClientSettings::kFileName)));
    if (ini.open(QIODevice::WriteOnly)) {
        QByteArray text = "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=127.0.0.1\nPORT=" +
                          QByteArray::number(center.port()) + "\n";
        for (const QString& line : extraSystemLines)
            text += line.toUtf8() + "\n";
        ini.write(text);
    }
    ini.close();
    CWharfkeepApp::createSingletons();
    CMsgLogManager::getInstance()->setListener(this);
    driver = std::make_unique<CControlConDriver>();
}

AgentFixture::~AgentFixture() {
    // The driver works on the connection manager, so it is stopped and released before the
    // singletons go.
    driver->stop();
    driver.reset();
    CWharfkeepApp::destroySingletons();
    AppLifetime::reset();
    // The capture points at a member of this fixture and must be cleared before that member is
    // destroyed. Coming last, it still catches the traces of the teardown.
    Trace::setCapture(nullptr);
}

bool AgentFixture::connect(QByteArray* nodeRegister) {
    driver->setOnline(true);
    if (!center.waitForAgent())
        return false;
    if (!QTest::qWaitFor(
            [] {
                return CControlConManager::getInstance()->state() ==
                       ControlConnectionState::Connected;
            },
            5000))
        return false;
    const QByteArray frame = center.nextFrameOfType(NodeRegister);
    if (nodeRegister)
        *nodeRegister = frame;
    // An empty frame means that no registration arrived. The caller's copy is set even then.
    return !frame.isEmpty();
}
