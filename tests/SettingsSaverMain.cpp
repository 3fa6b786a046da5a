// wk_settingssaver DIR: loads PublicService.ini and ConnectService.ini from DIR through the
// agent's managers, removes the first entry of each (so that every later entry moves up and the
// whole file is rewritten), prints "saving" and saves both. A stand-in for an agent that saves
// changed settings at exit, for tests that kill it while it saves. Exit status 1 when a save
// failed.
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "platform/settings/ProgramDirectory.h"
#include "publicservice/CPublicServiceManager.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    ProgramDirectory::set(QFile::decodeName(argv[1]));
    // No Center: the services' channel is a control connection that stays down.
    CControlConManager control;
    CPublicServiceManager* published = CPublicServiceManager::create(control);
    CConnectServiceManager* connects = CConnectServiceManager::create(control);
    std::printf("loaded %d %d\nsaving\n", published->getServiceCount(),
                int(connects->services().size()));
    std::fflush(stdout);
    published->deleteService(0);
    const ConnectServiceInfo first = connects->services().value(0);
    bool saved = connects->disableService(first.nodeName, first.serviceName);
    saved = CConnectServiceManager::destroyInstance() && saved;
    saved = CPublicServiceManager::destroyInstance() && saved;
    std::printf("saved\n");
    return saved ? 0 : 1;
}
