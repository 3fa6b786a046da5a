// Public service manager: the registry with its settings file, and the public sessions driven
// by the Center's messages and by the pairs' notifications.
#include "publicservice/CPublicServiceManager.h"

#include "control/ControlChannel.h"
#include "platform/base/SettingLimits.h"
#include "platform/base/Trace.h"
#include "platform/settings/NumberedSections.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"
#include "relay/CConnectPair.h"

#include <algorithm>
#include <utility>

namespace {
// Loading, saving and the unknown-key check all use these two constants, so a key that is written
// is also one that is read and recognised.
const QString kServiceName = QStringLiteral("SERVICENAME");
const QString kPort = QStringLiteral("PORT");
} // namespace

// The registry is filled before the manager registers for session messages, because openSession
// answers with a failure for a service name it cannot find.
CPublicServiceManager::CPublicServiceManager(ControlChannel& control)
    : m_control(control),
      m_iniPath(ProgramDirectory::filePath(QLatin1String(CPublicServiceManager::kFileName))) {
    loadServices();
    m_control.setPublicSessionEvents(this);
}

CPublicServiceManager::~CPublicServiceManager() {
    // The channel outlives its services; a newer manager may have taken the messages over.
    if (m_control.publicSessionEvents() == this)
        m_control.setPublicSessionEvents(nullptr);
    closeAllSessions();
}

QStringList CPublicServiceManager::unknownKeys(const ProfileFile::Snapshot& file) {
    return NumberedSections::unknownKeys(file, {kServiceName, kPort});
}

// ---- Registry ----

void CPublicServiceManager::loadServices() {
    // The list is rebuilt from nothing, so changes that were not saved are lost. Open sessions are
    // not touched.
    m_services.clear();
    // The snapshot outlives this call: saveServices uses it as the base of its batch.
    m_file = ProfileFile::Snapshot(m_iniPath);
    const ProfileFile::Snapshot& file = m_file;
    const QList<int> indexes =
        NumberedSections::entryIndexes(file, "CPublicServiceManager::loadServices()");
    m_services.reserve(indexes.size());
    for (const int i : indexes) {
        const QString section = NumberedSections::section(i);
        PublicServiceInfo info;
        info.serviceName = file.readString(section, kServiceName, QString());
        // A port that cannot be one is never published: agents would reach nothing there. An
        // entry without its section or PORT, or with the 0 a save writes for it, keeps its
        // place, as the file has it.
        const QString missing = QStringLiteral("\n");
        // The line break is a marker for "no PORT here", since a value held on one line would not
        // contain it. An empty PORT is thus told apart from an absent one and goes on to the port
        // check.
        const QString portText = file.readString(section, kPort, missing);
        // The tests run left to right, and the first two bypass the parser. An absent PORT or " 0
        // " leaves info.port at its default and keeps the entry, "8080" is parsed into info.port,
        // and "70000" fails the range and drops the entry.
        if (portText != missing && portText.trimmed() != u"0" &&
            !SettingLimits::portFromText(portText, &info.port)) {
            Trace::alert("Error:CPublicServiceManager::loadServices() %s skipped: PORT \"%s\" is "
                         "not a port number (1-65535), SERVICENAME=%s\n",
                         qPrintable(section), Trace::text(portText).constData(),
                         Trace::text(info.serviceName).constData());
            continue;
        }
        // A name that is too long only causes a warning; the entry is still added with its full
        // name.
        if (!SettingLimits::nameFits(info.serviceName))
            Trace::write("Warning:CPublicServiceManager::loadServices() %s SERVICENAME has %d "
                         "characters (more than %d): %s\n",
                         qPrintable(section), int(info.serviceName.size()),
                         SettingLimits::kMaxNameUnits, Trace::text(info.serviceName).constData());
        m_services.append(info);
    }
    // This copy is what saveServices compares with. A skipped entry is in neither list, so it does
    // not by itself cause the file to be rewritten.
    m_fileServices = m_services;
}

void CPublicServiceManager::reloadServices() {
    loadServices();
    Trace::write("CPublicServiceManager::reloadServices() %d services\n", int(m_services.size()));
    tellServiceChanged();
    announceServices();
}

// Returns true also when nothing had to be written. A file that is still missing is written even
// if the list has not changed.
bool CPublicServiceManager::saveServices() {
    // A list the file already holds is not written again: a hand edit made meanwhile stays.
    if (m_services == m_fileServices && !m_file.stillMissing())
        return true;
    ProfileFile::Batch batch(m_file);
    NumberedSections::writeCount(batch, m_services.size());
    // Entries are numbered by list position, not by the section they were read from. If position 1
    // of three entries was deleted, the former position 2 is now written to section(1), and the
    // count written above is 2.
    for (int i = 0; i < m_services.size(); ++i) {
        const QString section = NumberedSections::section(i);
        const PublicServiceInfo& info = m_services.at(i);
        batch.writeString(section, kServiceName, info.serviceName);
        batch.writeString(section, kPort, QString::number(info.port));
    }
    const bool saved = batch.commit();
    // The new base is taken over whether or not the commit worked, but m_fileServices moves on
    // only after success. A changed list therefore still differs after a failed save, and the next
    // call tries again.
    m_file = batch.base();
    if (saved)
        m_fileServices = m_services;
    return saved;
}

int CPublicServiceManager::getServiceCount() const {
    return int(m_services.size());
}

PublicServiceInfo CPublicServiceManager::getService(int index) const {
    if (index < 0 || index >= m_services.size())
        return PublicServiceInfo();
    return m_services.at(index);
}

// The comparison is exact and case-sensitive, and the first match wins if a name occurs twice.
// When nothing matches, info keeps what the caller had in it.
bool CPublicServiceManager::findServiceByName(const QString& name, PublicServiceInfo& info) const {
    for (const PublicServiceInfo& s : m_services) {
        if (s.serviceName == name) {
            info = s;
            return true;
        }
    }
    return false;
}

bool CPublicServiceManager::findServiceByPort(int port, PublicServiceInfo& info) const {
    for (const PublicServiceInfo& s : m_services) {
        if (s.port == port) {
            info = s;
            return true;
        }
    }
    return false;
}

// A clash of either name or port is enough. With web/80 at 0 and db/5432 at 1, changing entry 1 to
// db/80 is a duplicate because entry 0 holds port 80, while web/80 checked for index 0 is not
// compared with itself. An index of -1 excludes no entry, which suits a new service.
bool CPublicServiceManager::isDuplicateOfOther(int index, const PublicServiceInfo& info) const {
    for (int i = 0; i < m_services.size(); ++i) {
        const PublicServiceInfo& s = m_services.at(i);
        if (i != index && (s.serviceName == info.serviceName || s.port == info.port))
            return true;
    }
    return false;
}

// Duplicates are not checked here, and the file stays as it is until saveServices is called; a
// caller that needs either must do it separately.
void CPublicServiceManager::addService(const PublicServiceInfo& info) {
    m_services.append(info);
    tellServiceChanged();
    announceServices();
}

void CPublicServiceManager::changeService(int index, const QString& name, int port) {
    if (index < 0 || index >= m_services.size())
        return;
    PublicServiceInfo& entry = m_services[index];
    // The names must be compared before the entry is overwritten, or a rename would never be
    // noticed. A change of port alone reaches the UI listeners but is not announced.
    const bool renamed = entry.serviceName != name;
    entry.serviceName = name;
    entry.port = port;
    tellServiceChanged();
    if (renamed) // the announcement carries names only
        announceServices();
}

void CPublicServiceManager::deleteService(int index) {
    if (index < 0 || index >= m_services.size())
        return;
    // Sessions already open for this service go on, since each pair was given its port and name
    // when it was opened.
    m_services.removeAt(index);
    tellServiceChanged();
    announceServices();
}

void CPublicServiceManager::addUIListener(CPublicServiceUIListener* listener) {
    m_uiListeners.add(listener);
}

void CPublicServiceManager::removeUIListener(CPublicServiceUIListener* listener) {
    m_uiListeners.remove(listener);
}

// Names follow the list order and include entries whose port is 0, although openSession refuses
// those.
QStringList CPublicServiceManager::serviceNames() const {
    QStringList names;
    names.reserve(m_services.size());
    for (const PublicServiceInfo& s : m_services)
        names.append(s.serviceName);
    return names;
}

void CPublicServiceManager::announceServices() {
    // The 1 is the update flag of the register message: the published names changed, as opposed to
    // 0 after a new connection.
    m_control.sendNodeRegister(1);
}

void CPublicServiceManager::sendRelayResult(int sessionID, int result) {
    m_control.sendPublicRelayResult(sessionID, result);
}

void CPublicServiceManager::sendLocalResult(int sessionID, int result) {
    m_control.sendPublicLocalResult(sessionID, result);
}

void CPublicServiceManager::tellServiceChanged() {
    m_uiListeners.tell(&CPublicServiceUIListener::notifyOnChangeService);
}

void CPublicServiceManager::tellSessionChanged() {
    m_uiListeners.tell(&CPublicServiceUIListener::notifyOnChangeSession);
}

// ---- Sessions ----

void CPublicServiceManager::openSession(int sessionID, const QString& serviceName,
                                        const CenterHost& center, int port,
                                        const QString& reqNode) {
    Trace::write("CPublicServiceManager::openSession() sessionID=%d, serviceName=%s, port=%d, "
                 "reqNode=%s\n",
                 sessionID, Trace::text(serviceName).constData(), port,
                 Trace::text(reqNode).constData());
    PublicServiceInfo info;
    // A service can be in the list with port 0, which gives the local leg nothing to connect to.
    // Such a request is answered with result 0 like an unknown name, and no pair is created.
    if (!findServiceByName(serviceName, info) || info.port == 0) {
        Trace::write("Error:CPublicServiceManager::openSession() sessionID=%d, service not "
                     "published: %s\n",
                     sessionID, Trace::text(serviceName).constData());
        sendRelayResult(sessionID, 0);
        return;
    }
    auto created = std::make_unique<CConnectPair>();
    CConnectPair* pair = created.get();
    pair->listener = this;
    pair->localPort = info.port;
    pair->serviceName = serviceName;
    pair->reqNode = reqNode;
    // The pair must be in m_sessions before it connects, because the notifications ignore any pair
    // that findSession cannot find. The raw pointer stays valid across the move, as only the
    // ownership changes hands.
    m_sessions.push_back(std::move(created));
    pair->connectASide(sessionID, center, port); // may finish the pair: not used again
    tellSessionChanged();
}

void CPublicServiceManager::connectSessionBSide(int sessionID) {
    // The first session with this number that still waits for its local leg; a repeated or
    // late PublicLocalOpen must not open a second local connection.
    CConnectPair* target = nullptr;
    bool known = false;
    for (const std::unique_ptr<CConnectPair>& pair : m_sessions) {
        if (pair->sessionID != sessionID)
            continue;
        known = true;
        // The order of the status values matters here: whatever comes before LocalConnecting has
        // not started its local leg. A started pair does not end the search, since a later one may
        // carry the same number.
        if (pair->status < CConnectPair::LocalConnecting) {
            target = pair.get();
            break;
        }
    }
    if (!target) {
        Trace::write("CPublicServiceManager::connectSessionBSide() sessionID=%d ignored: %s\n",
                     sessionID, known ? "local leg already started" : "no such session");
        return;
    }
    target->connectBSide(); // may finish the pair: not used again
    tellSessionChanged();
}

void CPublicServiceManager::closeUnconnectedSessions() {
    bool removed = false;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if ((*it)->status == CConnectPair::Relaying) {
            ++it;
            continue;
        }
        // Erasing invalidates the iterator, so the position is remembered and the iterator rebuilt
        // from it. For waiting, relaying, waiting: position 0 is removed, the relaying pair moves
        // down to 0 and is passed over, then the last one is removed at position 1.
        const qsizetype index = it - m_sessions.begin();
        finishSession(it);
        it = m_sessions.begin() + index;
        removed = true;
    }
    // The listeners are told once for the whole sweep, and not at all if every session was
    // relaying.
    if (removed)
        tellSessionChanged();
}

int CPublicServiceManager::getSessionCount() const {
    return int(m_sessions.size());
}

// The manager keeps ownership of the pair. The index is only a position and shifts when an earlier
// session finishes, so it should not be kept across such changes.
const CConnectPair* CPublicServiceManager::getSession(int index) const {
    if (index < 0 || index >= getSessionCount())
        return nullptr;
    return m_sessions[size_t(index)].get();
}

PublicSessionInfo CPublicServiceManager::sessionInfo(int index) const {
    PublicSessionInfo info;
    const CConnectPair* pair = getSession(index);
    if (!pair)
        return info;
    info.key = pair->serial;
    info.sessionID = pair->sessionID;
    info.serviceName = pair->serviceName;
    info.localPort = pair->localPort;
    info.status = int(pair->status);
    info.reqNode = pair->reqNode;
    info.bytesToService = pair->bytesToService();
    info.bytesToCenter = pair->bytesToCenter();
    info.openedMs = pair->openedMs;
    return info;
}

// Finished sessions are held in m_endedBytes and live ones are added on top. With 1000 ended bytes
// and one live session of 300 and 200 the total is 1500, and it stays 1500 when that session
// finishes and its 500 move into m_endedBytes.
quint64 CPublicServiceManager::trafficTotal() const {
    quint64 total = m_endedBytes;
    for (const std::unique_ptr<CConnectPair>& pair : m_sessions)
        total += pair->bytesToService() + pair->bytesToCenter();
    return total;
}

// Only addresses are compared and the argument is never dereferenced, so the lookup itself does
// not depend on the pair's state. The result is end() for a pair that has already finished.
CPublicServiceManager::Sessions::iterator
CPublicServiceManager::findSession(const CConnectPair* pair) {
    return std::find_if(m_sessions.begin(), m_sessions.end(),
                        [pair](const std::unique_ptr<CConnectPair>& p) { return p.get() == pair; });
}

// The pair leaves the list and loses its listener before its legs are shut down, so the shutdown
// cannot lead back into this manager for the same session. It is handed to m_finished rather than
// destroyed here, because this can run inside a notification made by the pair itself. The iterator
// passed in is invalid afterwards.
void CPublicServiceManager::finishSession(Sessions::iterator it) {
    std::unique_ptr<CConnectPair> pair = std::move(*it);
    m_sessions.erase(it);
    pair->listener = nullptr;
    pair->shutdownLegs();
    // Counted once it is closed: nothing more moves through it after that.
    m_endedBytes += pair->bytesToService() + pair->bytesToCenter();
    m_finished.add(std::move(pair));
}

// False means the pair had already been removed, which lets the caller avoid telling the listeners
// twice.
bool CPublicServiceManager::removeSession(CConnectPair* pair) {
    const auto it = findSession(pair);
    if (it == m_sessions.end())
        return false;
    finishSession(it);
    return true;
}

void CPublicServiceManager::closeAllSessions() {
    // The member list is emptied first, and the pairs are destroyed when the local one goes out of
    // scope. A notification raised during that destruction finds no session and changes nothing.
    const Sessions sessions = std::exchange(m_sessions, {});
}

void CPublicServiceManager::notifyOnConnectPair(CConnectPair* pair, int sessionID, LegSide side) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CPublicServiceManager::notifyOnConnectPair() sessionID=%d, kind=%s\n", sessionID,
                 qPrintable(legSideText(side)));
    if (findSession(pair) == m_sessions.end())
        return; // finished: a late notification changes nothing
    // A finished Center leg only reports success; the local leg is started later by
    // connectSessionBSide. Once the local leg is up too, the two are joined.
    if (side == LegSide::ASide) {
        sendRelayResult(sessionID, 1);
        tellSessionChanged();
    } else {
        sendLocalResult(sessionID, 1);
        pair->linkLegs(); // bytes that waited in either socket flow first
        // From here on closeUnconnectedSessions spares the pair, and a later error sends no
        // failure result, since success has already been reported.
        pair->status = CConnectPair::Relaying;
        tellSessionChanged();
    }
}

void CPublicServiceManager::notifyOnErrorPair(CConnectPair* pair, int sessionID, LegSide side,
                                              int error) {
    if (findSession(pair) == m_sessions.end())
        return; // finished: a late notification changes nothing
    Trace::write("Error:CPublicServiceManager::notifyOnErrorPair() sessionID=%d, kind=%s, "
                 "status=%d, error=%d\n",
                 sessionID, qPrintable(legSideText(side)), int(pair->status), error);
    // The status, not the side that failed, decides which result is reported. If the Center leg
    // breaks while the local leg is connecting, the local result 0 is sent. In any other state no
    // result goes out and the pair is just closed.
    if (pair->status == CConnectPair::CenterConnecting)
        sendRelayResult(sessionID, 0);
    else if (pair->status == CConnectPair::LocalConnecting)
        sendLocalResult(sessionID, 0);
    // Removal comes last because the status read above must be the one the pair had when it
    // failed, before its legs are shut down.
    notifyOnClosePair(pair, sessionID, side);
}

void CPublicServiceManager::notifyOnClosePair(CConnectPair* pair, int, LegSide) {
    // A pair that reports an error and then a close is removed by the first call only, so the
    // listeners hear of it once.
    if (removeSession(pair))
        tellSessionChanged();
}
