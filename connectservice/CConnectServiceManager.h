// Other nodes' services offered on local ports: the entry list merged from the Center's lists,
// the local choice of entries and ports ("ConnectService.ini"), one controller per entry that is
// both wanted here and offered, and the routing of the Center's per-session messages.
// Owns its entries and controllers; does not own its UI listeners or its control channel.
#pragma once

#include "connectservice/CConnectServiceControllerUIListener.h"
#include "connectservice/ConnectServiceInfo.h"
#include "control/ConnectSessionEvents.h"
#include "platform/base/ListenerList.h"
#include "platform/base/Singleton.h"
#include "platform/settings/ProfileFile.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

class CConnectServiceController;
class CConnectServiceUIListener;
class ControlChannel;

class CConnectServiceManager : public CConnectServiceControllerUIListener,
                               public ConnectSessionEvents,
                               public Singleton<CConnectServiceManager> {
public:
    // The program's manager comes from create(ControlChannel&) (see Singleton).
    // destroyInstance saves the file, then closes every port and session. False when the file
    // could not be saved (already reported).
    static bool destroyInstance() { return destroy(&CConnectServiceManager::saveServices); }

    // The settings file's name in the program directory.
    static constexpr const char* kFileName = "ConnectService.ini";
    // The keys of the file that nothing reads ("SERVICE0/PROT"), for the warning at start.
    static QStringList unknownKeys(const ProfileFile::Snapshot& file);

    // A manager on the program directory's "ConnectService.ini" whose controllers send through
    // `control`, and which takes the Center's session messages from it while it lives.
    explicit CConnectServiceManager(ControlChannel& control);
    ~CConnectServiceManager() override;
    CConnectServiceManager(const CConnectServiceManager&) = delete;
    CConnectServiceManager& operator=(const CConnectServiceManager&) = delete;

    // Merges one ConnectServiceList into the entries (the caller keeps `list`).
    void updateServiceList(const QList<ConnectServiceInfo>& list);
    // SIGHUP: the file's entries become the wanted ones, merged as a new list would be: an
    // entry no longer in the file stops (and stays offered if the Center lists it), a new one
    // starts at once if the Center offers it or waits for it, a changed port moves.
    void reloadServices();
    // The control connection ended: only Enabled entries remain, no controller runs.
    void stopAll() override;
    void openRelay(int requestId, int sessionID, int relayPort, const QString& nodeName,
                   const QString& serviceName) override;
    void startSession(int requestId, int result, const QString& nodeName,
                      const QString& serviceName) override;
    // ConnectSessionEvents: the same merge for a list as the Center sent it.
    void serviceListReceived(const QList<QPair<QString, QString>>& offered) override;

    // CConnectServiceControllerUIListener
    void notifyOnChangeController() override;

    // The user's choices, taken at once and written to the file. enableService gives the
    // entry `localPort` and wants it here: an Offered entry starts listening, a Running one
    // moves to the new port, an Enabled one keeps waiting for the Center. disableService
    // stops wanting it: a Running entry stops listening (its sessions end) and is Offered
    // again; an Enabled entry, which the Center does not offer, leaves the list.
    // False, changing nothing, for an unknown entry, a port outside 1..65535 or one that
    // another entry has, and for disabling an entry that is only Offered.
    bool enableService(const QString& nodeName, const QString& serviceName, int localPort);
    bool disableService(const QString& nodeName, const QString& serviceName);
    // Whether an entry other than (nodeName, serviceName) has `port`.
    bool isPortTaken(int port, const QString& nodeName, const QString& serviceName) const;
    // The controller of a Running entry (null for the others).
    const CConnectServiceController* controllerFor(const QString& nodeName,
                                                   const QString& serviceName) const {
        return findController(nodeName, serviceName);
    }

    // The Enabled and Running entries, as Enabled, in list order, when they differ from what
    // the file held when read or last written (a file missing then and now is written), and only
    // the values that changed. Called at exit (destructor), when the desktop session ends and after
    // each change from the dialog. False when a write failed or one of those values was edited on
    // disk meanwhile (already traced; the edit stays).
    bool saveServices();
    const QString& iniPath() const { return m_iniPath; }

    void addUIListener(CConnectServiceUIListener* listener);
    void removeUIListener(CConnectServiceUIListener* listener);

    const QList<ConnectServiceInfo>& services() const { return m_services; }
    int getControllerCount() const { return int(m_controllers.size()); }
    const CConnectServiceController* getController(int index) const;
    // Bytes relayed both ways by every connect session so far, ended ones included.
    quint64 trafficTotal() const;

private:
    void loadServices();
    // The usable entries of the file, as Enabled, each checked against the earlier ones.
    QList<ConnectServiceInfo> readFile(const ProfileFile::Snapshot& file) const;
    QList<ConnectServiceInfo> wantedEntries() const;
    // The ports and (node, service) names of the entries accepted so far: looked up, not
    // scanned, so that a file of tens of thousands of entries loads in linear time.
    struct EarlierEntries {
        QSet<int> ports;
        QSet<std::pair<QString, QString>> services;
    };
    static QString rejectReason(const ConnectServiceInfo& entry, const EarlierEntries& earlier);
    CConnectServiceController* findController(const QString& nodeName,
                                              const QString& serviceName) const;
    void startController(const QString& nodeName, const QString& serviceName, int localPort);
    void removeController(const QString& nodeName, const QString& serviceName);
    void eraseDropped();
    void tellServiceChanged();
    void tellSessionChanged();

    ControlChannel& m_control;
    QString m_iniPath;
    // The file as last read or written, and the wanted entries it held then.
    ProfileFile::Snapshot m_file;
    QList<ConnectServiceInfo> m_fileEntries;
    QList<ConnectServiceInfo> m_services;
    std::vector<std::unique_ptr<CConnectServiceController>> m_controllers;
    ListenerList<CConnectServiceUIListener> m_uiListeners;
    // What the controllers that were removed had relayed.
    quint64 m_endedBytes = 0;
};
