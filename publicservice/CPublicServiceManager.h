// The services this node publishes (and their settings file) and the sessions opened to them.
// Owns the service list and every session pair; does not own its UI listeners or its control
// channel.
#pragma once

#include "control/PublicSessionEvents.h"
#include "platform/base/DeferredDeleteList.h"
#include "platform/base/ListenerList.h"
#include "platform/base/Singleton.h"
#include "platform/settings/ProfileFile.h"
#include "publicservice/CPublicServiceUIListener.h"
#include "publicservice/PublicServiceInfo.h"
#include "publicservice/PublicSessionInfo.h"
#include "relay/CConnectPairListener.h"
#include "relay/CenterHost.h"

#include <QList>
#include <QStringList>

#include <memory>
#include <vector>

class CConnectPair;
class ControlChannel;

class CPublicServiceManager : public CConnectPairListener,
                              public PublicSessionEvents,
                              public Singleton<CPublicServiceManager> {
public:
    // The program's manager comes from create(ControlChannel&) (see Singleton).
    // destroyInstance saves the file and closes every session without messages or UI calls.
    // False when the file could not be saved (already reported).
    static bool destroyInstance() { return destroy(&CPublicServiceManager::saveServices); }

    // The settings file's name in the program directory.
    static constexpr const char* kFileName = "PublicService.ini";
    // The keys of the file that nothing reads ("SERVICE0/PROT"), for the warning at start.
    static QStringList unknownKeys(const ProfileFile::Snapshot& file);

    // A manager on the program directory's "PublicService.ini" that sends through `control` and
    // takes the Center's session messages from it while it lives.
    explicit CPublicServiceManager(ControlChannel& control);
    ~CPublicServiceManager() override;
    CPublicServiceManager(const CPublicServiceManager&) = delete;
    CPublicServiceManager& operator=(const CPublicServiceManager&) = delete;

    // Registry
    // Reads every entry of the file with one read (see NumberedSections::entryIndexes).
    void loadServices();
    // SIGHUP: the list is read again from the file and announced (NodeRegister with update
    // flag 1). Sessions already open go on.
    void reloadServices();
    // Writes COUNT and every entry in one replacement of the file when the list changed since
    // the file was read or written (a file missing then and now is written), and only the values
    // that changed; false (with an "Error:" trace) when the file could not be written or one of
    // those values was edited on disk meanwhile (the edit stays, the list is not saved).
    bool saveServices();
    int getServiceCount() const;
    PublicServiceInfo getService(int index) const;
    bool findServiceByName(const QString& name, PublicServiceInfo& info) const;
    bool findServiceByPort(int port, PublicServiceInfo& info) const;
    bool isDuplicateOfOther(int index, const PublicServiceInfo& info) const;
    void addService(const PublicServiceInfo& info);
    void changeService(int index, const QString& name, int port);
    void deleteService(int index);
    void addUIListener(CPublicServiceUIListener* listener);
    void removeUIListener(CPublicServiceUIListener* listener);
    // The published names in list order (what NodeRegister announces).
    QStringList serviceNames() const override;
    const QString& iniPath() const { return m_iniPath; }

    // Sessions
    void openSession(int sessionID, const QString& serviceName, const CenterHost& center, int port,
                     const QString& reqNode) override;
    void connectSessionBSide(int sessionID) override;
    void closeUnconnectedSessions() override;
    int getSessionCount() const;
    const CConnectPair* getSession(int index) const;
    // The session at `index` as the session list shows it (an empty record outside the list).
    PublicSessionInfo sessionInfo(int index) const;
    // Bytes relayed both ways by every public session so far, ended ones included.
    quint64 trafficTotal() const;

    // CConnectPairListener
    void notifyOnClosePair(CConnectPair* pair, int sessionID, LegSide side) override;
    void notifyOnConnectPair(CConnectPair* pair, int sessionID, LegSide side) override;
    void notifyOnErrorPair(CConnectPair* pair, int sessionID, LegSide side, int error) override;

private:
    using Sessions = std::vector<std::unique_ptr<CConnectPair>>;
    Sessions::iterator findSession(const CConnectPair* pair);
    // Unlinks the pair at once (no notification of it reaches this manager any more), closes
    // its legs and frees it on the next turn of the event loop.
    void finishSession(Sessions::iterator it);
    bool removeSession(CConnectPair* pair);
    void closeAllSessions();
    void tellServiceChanged();
    void tellSessionChanged();
    void announceServices();
    void sendRelayResult(int sessionID, int result);
    void sendLocalResult(int sessionID, int result);

    ControlChannel& m_control;
    QString m_iniPath;
    // The file as last read or written, and the list it held then.
    ProfileFile::Snapshot m_file;
    QList<PublicServiceInfo> m_fileServices;
    QList<PublicServiceInfo> m_services;
    ListenerList<CPublicServiceUIListener> m_uiListeners;
    Sessions m_sessions;
    DeferredDeleteList<CConnectPair> m_finished;
    // What the sessions that ended had relayed, both ways.
    quint64 m_endedBytes = 0;
};
