// Connect service manager: the three-way merge of the Center's lists, the controllers it starts
// and removes, the routing of session messages and the "ConnectService.ini" file.
#include "connectservice/CConnectServiceManager.h"

#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceUIListener.h"
#include "control/ControlChannel.h"
#include "platform/base/SettingLimits.h"
#include "platform/base/Trace.h"
#include "platform/settings/NumberedSections.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"

#include <algorithm>
#include <tuple>

namespace {

// The same three names are used by readFile, saveServices and unknownKeys. Changing one makes
// existing files read as having that value missing, so their entries are skipped on load.
const QString kNodeName = QStringLiteral("NODENAME");
const QString kServiceName = QStringLiteral("SERVICENAME");
const QString kPort = QStringLiteral("PORT");

// The same (node, service, port) entries, in any order: what the file holds of them.
bool sameEntries(const QList<ConnectServiceInfo>& a, const QList<ConnectServiceInfo>& b) {
    if (a.size() != b.size())
        return false;
    // The state is left out of the key: wanted entries may be Running while the ones read from the
    // file are Enabled, and that alone is no reason to write.
    const auto key = [](const QList<ConnectServiceInfo>& list) {
        QList<std::tuple<QString, QString, int>> keys;
        keys.reserve(list.size());
        for (const ConnectServiceInfo& e : list)
            keys.append({e.nodeName, e.serviceName, e.localPort});
        // Sorting both lists makes the comparison independent of order, yet it still counts
        // repeats, which a comparison of sets would miss.
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    return key(a) == key(b);
}

// Gives the position of the first entry for the same service, or -1. Callers may pass a probe that
// has only the two names filled in.
int indexOf(const QList<ConnectServiceInfo>& list, const ConnectServiceInfo& entry) {
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].sameService(entry))
            return i;
    }
    return -1;
}

} // namespace

// Starts no controller. Entries come from the file as Enabled and open their ports only once a
// list from the Center names them.
CConnectServiceManager::CConnectServiceManager(ControlChannel& control)
    : m_control(control),
      m_iniPath(ProgramDirectory::filePath(QLatin1String(CConnectServiceManager::kFileName))) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("START CONNECTSERVICEMANAGER\n");
    loadServices();
    // Registered after the load, so that the first list is merged with the file's entries already
    // in place.
    m_control.setConnectSessionEvents(this);
}

CConnectServiceManager::~CConnectServiceManager() {
    // The channel outlives its services; a newer manager may have taken the messages over.
    if (m_control.connectSessionEvents() == this)
        m_control.setConnectSessionEvents(nullptr);
    // Cleared by hand because m_uiListeners is declared after m_controllers and so would be
    // destroyed before it; here a controller that reports a change while closing still finds the
    // listener list alive.
    m_controllers.clear(); // each controller closes its port and its sessions as it goes
    m_services.clear();
    // Fixed wording: tools that read the traces match this text.
    Trace::write("END CONNECTSERVICEMANAGER\n");
}

// Why an entry read from the file cannot be used; empty when it can.
QStringList CConnectServiceManager::unknownKeys(const ProfileFile::Snapshot& file) {
    // A key that readFile starts to read must be added here too, or it is reported as unknown.
    return NumberedSections::unknownKeys(file, {kNodeName, kServiceName, kPort});
}

// Returns the first reason that applies, or an empty string for a usable entry. `earlier` holds
// accepted entries only, so a skipped one reserves nothing: if a/b has port 8080, c/d on 8080 is
// refused with "port already used", but a later c/d on 8081 is accepted.
QString CConnectServiceManager::rejectReason(const ConnectServiceInfo& entry,
                                             const EarlierEntries& earlier) {
    if (entry.nodeName.isEmpty() || entry.serviceName.isEmpty())
        return QStringLiteral("empty name");
    if (!SettingLimits::nameFits(entry.nodeName) || !SettingLimits::nameFits(entry.serviceName))
        return QStringLiteral("name over %1 characters").arg(SettingLimits::kMaxNameUnits);
    if (!SettingLimits::portInRange(entry.localPort))
        return QStringLiteral("port out of range");
    if (earlier.ports.contains(entry.localPort))
        return QStringLiteral("port already used");
    if (earlier.services.contains({entry.nodeName, entry.serviceName}))
        return QStringLiteral("service listed twice");
    return QString();
}

// Sets the three members that saving depends on: the snapshot that writes are based on, the live
// entries, and the copy of them that saveServices compares with to see whether anything changed.
void CConnectServiceManager::loadServices() {
    m_file = ProfileFile::Snapshot(m_iniPath);
    m_services = readFile(m_file);
    m_fileEntries = m_services;
}

QList<ConnectServiceInfo>
CConnectServiceManager::readFile(const ProfileFile::Snapshot& file) const {
    QList<ConnectServiceInfo> entries;
    EarlierEntries earlier;
    for (const int i :
         NumberedSections::entryIndexes(file, "CConnectServiceManager::loadServices()")) {
        const QString section = NumberedSections::section(i);
        ConnectServiceInfo entry;
        // Enabled means wanted here but not yet known to be offered; updateServiceList turns it
        // into Running.
        entry.state = Enabled;
        entry.nodeName = file.readString(section, kNodeName, QString());
        entry.serviceName = file.readString(section, kServiceName, QString());
        // Read as text so that a malformed value can be quoted in the trace, instead of turning
        // into some default number.
        const QString portText = file.readString(section, kPort, QString());
        QString reason;
        if (!SettingLimits::portFromText(portText, &entry.localPort))
            reason = QStringLiteral("PORT \"%1\" is not a port number (1-65535)")
                         .arg(Trace::text(portText).constData());
        else
            reason = rejectReason(entry, earlier);
        if (!reason.isEmpty()) {
            Trace::alert("Error:CConnectServiceManager::loadServices() SERVICE%d skipped (%s) "
                         "nodeName=%s, serviceName=%s, port=%d\n",
                         i, reason.toUtf8().constData(), Trace::text(entry.nodeName).constData(),
                         Trace::text(entry.serviceName).constData(), entry.localPort);
            continue;
        }
        // Reached only by accepted entries, which is what lets rejectReason ignore the skipped
        // ones.
        earlier.ports.insert(entry.localPort);
        earlier.services.insert({entry.nodeName, entry.serviceName});
        entries.append(entry);
    }
    return entries;
}

// Works in two passes, first closing and then opening. If the file yields no usable entry, every
// Running entry becomes Offered and every Enabled one leaves the list. Nothing is written back,
// since the file is the source here.
void CConnectServiceManager::reloadServices() {
    m_file = ProfileFile::Snapshot(m_iniPath);
    const QList<ConnectServiceInfo> wanted = readFile(m_file);
    m_fileEntries = wanted;
    Trace::write("CConnectServiceManager::reloadServices() %d entries\n", int(wanted.size()));
    // Every listener that goes away or moves is closed first, so that two entries can swap
    // their ports.
    QList<int> moved;
    // Runs backwards so that removeAt shifts only entries already visited.
    for (qsizetype m = m_services.size() - 1; m >= 0; --m) {
        ConnectServiceInfo& entry = m_services[m];
        if (entry.state != Enabled && entry.state != Running)
            continue;
        const int w = indexOf(wanted, entry);
        // An entry that only changes port loses its controller here but stays Running with its old
        // port, and the second pass recognises it by that difference. With A on 5000 and B on 5001
        // swapped in the file, both ports are closed before A opens 5001 and B opens 5000.
        if (entry.state == Running && (w < 0 || wanted[w].localPort != entry.localPort))
            removeController(entry.nodeName, entry.serviceName);
        if (w >= 0)
            continue;
        if (entry.state == Running) {
            // Running implies that the Center lists the service, so the entry stays visible as
            // Offered. Port 0 keeps its former port free for others in isPortTaken.
            entry.state = Offered;
            entry.localPort = 0;
        } else {
            m_services.removeAt(m);
        }
    }
    for (const ConnectServiceInfo& w : wanted) {
        const int m = indexOf(m_services, w);
        if (m < 0) {
            m_services.append(w); // waits for the Center to offer it
            continue;
        }
        ConnectServiceInfo& entry = m_services[m];
        // Worked out before the port and state are overwritten below, because it depends on their
        // old values. An Enabled entry just takes the new port and goes on waiting.
        const bool start =
            entry.state == Offered || (entry.state == Running && entry.localPort != w.localPort);
        entry.localPort = w.localPort;
        if (entry.state == Offered)
            entry.state = Running;
        if (start)
            startController(entry.nodeName, entry.serviceName, entry.localPort);
    }
    tellServiceChanged();
}

// The state is copied as it stands, Running included; neither sameEntries nor the writing in
// saveServices looks at it.
QList<ConnectServiceInfo> CConnectServiceManager::wantedEntries() const {
    QList<ConnectServiceInfo> wanted;
    for (const ConnectServiceInfo& entry : m_services) {
        if (entry.state == Enabled || entry.state == Running)
            wanted.append(entry);
    }
    return wanted;
}

// Returns true also when there was nothing to write.
bool CConnectServiceManager::saveServices() {
    const QList<ConnectServiceInfo> wanted = wantedEntries();
    // Entries the file already holds are not written again, whatever their order in the list
    // (a reload appends new ones): a hand edit made meanwhile stays, and so does an entry that
    // the load skipped.
    if (sameEntries(wanted, m_fileEntries) && !m_file.stillMissing())
        return true;
    // Sections beyond COUNT that a longer list left behind stay; COUNT hides them.
    ProfileFile::Batch batch(m_file);
    NumberedSections::writeCount(batch, wanted.size());
    for (int i = 0; i < wanted.size(); ++i) {
        // Sections are numbered by position in `wanted`, without gaps: if SERVICE1 of three was
        // skipped on load, the two usable entries are written as SERVICE0 and SERVICE1 with a
        // count of 2.
        const QString section = NumberedSections::section(i);
        batch.writeString(section, kNodeName, wanted[i].nodeName);
        batch.writeString(section, kServiceName, wanted[i].serviceName);
        batch.writeString(section, kPort, QString::number(wanted[i].localPort));
    }
    const bool saved = batch.commit();
    m_file = batch.base();
    // Updated only after a successful commit, so that after a failed write of changed entries the
    // lists still differ and the next call tries again.
    if (saved)
        m_fileEntries = wanted;
    return saved;
}

// Looks at entries in every state, not just those listening, so a port kept by an Enabled entry is
// reserved. It knows nothing of ports held by other programs; that shows only when the controller
// tries to listen.
bool CConnectServiceManager::isPortTaken(int port, const QString& nodeName,
                                         const QString& serviceName) const {
    for (const ConnectServiceInfo& entry : m_services) {
        if (entry.localPort == port && !entry.sameService(nodeName, serviceName))
            return true;
    }
    return false;
}

// All checks come before the first change, so a refusal leaves the entry untouched. True means the
// choice was taken: neither a port that failed to open nor a failed save alters the result.
bool CConnectServiceManager::enableService(const QString& nodeName, const QString& serviceName,
                                           int localPort) {
    ConnectServiceInfo probe;
    probe.nodeName = nodeName;
    probe.serviceName = serviceName;
    const int index = indexOf(m_services, probe);
    if (index < 0 || localPort < 1 || localPort > 65535 ||
        isPortTaken(localPort, nodeName, serviceName))
        return false;
    ConnectServiceInfo& entry = m_services[index];
    // Kept because the next line overwrites it. Enabling a Running entry on the port it already
    // has must not restart it, which would end its sessions.
    const int before = entry.localPort;
    entry.localPort = localPort;
    if (entry.state == Offered) {
        entry.state = Running; // offered means listed by the Center right now
        startController(nodeName, serviceName, localPort);
    } else if (entry.state == Running && before != localPort) {
        // The old controller goes first: findController returns the first match by name, so with
        // both registered the Center's messages would reach the old one.
        removeController(nodeName, serviceName);
        startController(nodeName, serviceName, localPort);
    }
    Trace::write("CConnectServiceManager::enableService() nodeName=%s, serviceName=%s, port=%d\n",
                 Trace::text(nodeName).constData(), Trace::text(serviceName).constData(),
                 localPort);
    tellServiceChanged();
    saveServices();
    return true;
}

bool CConnectServiceManager::disableService(const QString& nodeName, const QString& serviceName) {
    ConnectServiceInfo probe;
    probe.nodeName = nodeName;
    probe.serviceName = serviceName;
    const int index = indexOf(m_services, probe);
    // An Offered entry is already not wanted, so there is nothing to disable.
    if (index < 0 || m_services[index].state == Offered)
        return false;
    if (m_services[index].state == Running) {
        removeController(nodeName, serviceName);
        m_services[index].state = Offered;
        m_services[index].localPort = 0;
    } else {
        m_services.removeAt(index);
    }
    Trace::write("CConnectServiceManager::disableService() nodeName=%s, serviceName=%s\n",
                 Trace::text(nodeName).constData(), Trace::text(serviceName).constData());
    tellServiceChanged();
    saveServices();
    return true;
}

// `list` is the complete offer, not a set of changes. Example: with A Running, B Offered and C
// Enabled, a list of C and D stops A's controller and makes A Enabled, removes B, starts C as
// Running and appends D as Offered.
void CConnectServiceManager::updateServiceList(const QList<ConnectServiceInfo>& list) {
    // The whole comparison is made before anything changes.
    QList<ConnectServiceInfo> added;
    QList<int> matched;
    QList<int> removed;
    for (const ConnectServiceInfo& n : list) {
        if (indexOf(m_services, n) < 0)
            added.append(n);
    }
    for (const ConnectServiceInfo& n : list) {
        const int m = indexOf(m_services, n);
        if (m >= 0)
            matched.append(m); // twice when two records name it
    }
    for (int m = 0; m < m_services.size(); ++m) {
        if (indexOf(list, m_services[m]) < 0)
            removed.append(m);
    }

    // `removed` and `matched` hold positions in m_services, so until both loops are done only
    // states may change; erasing or inserting would make the positions point at other entries.
    for (const int m : removed) {
        ConnectServiceInfo& entry = m_services[m];
        if (entry.state == Offered) {
            entry.state = Dropped;
        } else if (entry.state == Running) {
            entry.state = Enabled;
            removeController(entry.nodeName, entry.serviceName);
        }
    }
    for (const int m : matched) {
        ConnectServiceInfo& entry = m_services[m];
        // Also covers an entry matched twice: the first pass makes it Running, so the second does
        // not start another controller.
        if (entry.state == Enabled) {
            entry.state = Running;
            startController(entry.nodeName, entry.serviceName, entry.localPort);
        }
    }
    // Erasing comes after the last use of the stored positions, and new entries are appended only
    // then.
    eraseDropped();
    for (ConnectServiceInfo entry : added) {
        entry.state = Offered;
        m_services.append(entry);
    }
    tellServiceChanged();
}

// An empty list is valid and means that nothing is offered: Running entries fall back to Enabled
// and Offered ones disappear.
void CConnectServiceManager::serviceListReceived(const QList<QPair<QString, QString>>& offered) {
    QList<ConnectServiceInfo> list;
    list.reserve(offered.size());
    for (const auto& entry : offered) {
        ConnectServiceInfo info;
        info.nodeName = entry.first;
        info.serviceName = entry.second;
        list.append(info);
    }
    updateServiceList(list);
}

// Has the effect of merging an empty list. Entries that were Running keep their ports, so the next
// list that names them starts them again.
void CConnectServiceManager::stopAll() {
    for (ConnectServiceInfo& entry : m_services) {
        if (entry.state == Offered) {
            entry.state = Dropped;
        } else if (entry.state == Running) {
            removeController(entry.nodeName, entry.serviceName);
            entry.state = Enabled;
        }
    }
    eraseDropped();
    tellServiceChanged();
}

// Dropped is only a mark used within one merge or stop; no entry keeps it after this call. Runs
// backwards so that removals do not shift entries still to be checked.
void CConnectServiceManager::eraseDropped() {
    for (qsizetype i = m_services.size() - 1; i >= 0; --i) {
        if (m_services[i].state == Dropped)
            m_services.removeAt(i);
    }
}

CConnectServiceController*
CConnectServiceManager::findController(const QString& nodeName, const QString& serviceName) const {
    for (const auto& controller : m_controllers) {
        if (controller->getNodeName() == nodeName && controller->getServiceName() == serviceName)
            return controller.get();
    }
    return nullptr;
}

// The pointer stays owned by the manager and is valid only until that controller is removed.
// Removal also shifts the later indexes down by one.
const CConnectServiceController* CConnectServiceManager::getController(int index) const {
    return index >= 0 && index < getControllerCount() ? m_controllers[size_t(index)].get()
                                                      : nullptr;
}

quint64 CConnectServiceManager::trafficTotal() const {
    quint64 total = m_endedBytes;
    for (const auto& controller : m_controllers)
        total += controller->trafficTotal();
    return total;
}

// Does not check for a controller with the same names; callers start one only when the entry has
// none or after removing the old one.
void CConnectServiceManager::startController(const QString& nodeName, const QString& serviceName,
                                             int localPort) {
    auto controller = std::make_unique<CConnectServiceController>(m_control);
    controller->uiListener = this;
    controller->setNames(nodeName, serviceName);
    // Names, port and listener are set before startListen, which opens whatever localPort holds at
    // that moment.
    controller->localPort = localPort;
    // A controller whose port could not be opened stays registered until it is removed.
    controller->startListen();
    m_controllers.push_back(std::move(controller));
    tellSessionChanged();
}

void CConnectServiceManager::removeController(const QString& nodeName, const QString& serviceName) {
    for (auto it = m_controllers.begin(); it != m_controllers.end(); ++it) {
        if ((*it)->getNodeName() != nodeName || (*it)->getServiceName() != serviceName)
            continue;
        // Taken out of the vector before it is stopped, so that findController can no longer
        // return it while its sessions are closing. The loop must end after the erase, which
        // invalidates `it`.
        std::unique_ptr<CConnectServiceController> controller = std::move(*it);
        m_controllers.erase(it);
        controller->stopListen(); // closes its port and its sessions
        // Read after stopListen, when the sessions have ended, and before the controller is freed;
        // this keeps trafficTotal from falling when a controller goes.
        m_endedBytes += controller->trafficTotal();
        controller.reset();
        tellSessionChanged();
        return;
    }
}

// A message for an entry without a controller, such as one disabled while the Center was
// answering, is ignored.
void CConnectServiceManager::openRelay(int requestId, int sessionID, int relayPort,
                                       const QString& nodeName, const QString& serviceName) {
    if (CConnectServiceController* controller = findController(nodeName, serviceName))
        controller->connectRelay(requestId, sessionID, relayPort);
}

void CConnectServiceManager::startSession(int requestId, int result, const QString& nodeName,
                                          const QString& serviceName) {
    // The controller takes `result` first and `requestId` second, the reverse of this method. Both
    // are int, so the compiler would not notice a swap.
    if (CConnectServiceController* controller = findController(nodeName, serviceName))
        controller->startSession(result, requestId);
}

void CConnectServiceManager::notifyOnChangeController() {
    tellSessionChanged();
}

void CConnectServiceManager::addUIListener(CConnectServiceUIListener* listener) {
    m_uiListeners.add(listener);
}

void CConnectServiceManager::removeUIListener(CConnectServiceUIListener* listener) {
    m_uiListeners.remove(listener);
}

// Sent once at the end of each operation on the entries, after the list has settled.
void CConnectServiceManager::tellServiceChanged() {
    m_uiListeners.tell(&CConnectServiceUIListener::notifyOnChangeService);
}

// Unlike the service notice, this one also goes out from startController and removeController, in
// the middle of a merge. The list may then still hold Dropped entries, and callers hold references
// into it, so a listener must not change the entries from here.
void CConnectServiceManager::tellSessionChanged() {
    m_uiListeners.tell(&CConnectServiceUIListener::notifyOnChangeSession);
}
