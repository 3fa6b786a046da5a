// Session list panel.
#include "ui/CPublicServiceSessionDlg.h"

#include "connectservice/CConnectServiceManager.h"
#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "relay/SessionClock.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CoalescedRefresh.h"
#include "ui/DialogUnits.h"
#include "ui/ListUpdateClock.h"
#include "ui/TrafficGraph.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

// Lists the sessions of CPublicServiceManager and plots the node's traffic rate. Two paths feed
// it: session changes go through notifyOnChangeSession() and m_updates to refreshList(), which
// rebuilds whole rows, while the timer calls tick(), which rewrites the live columns and adds one
// graph sample. The timer is started by showEvent() or by the window being restored, and stopped
// by hiding or minimising. m_lastTotal and m_sinceSample hold the previous sample, and startTick()
// resets both before the timer runs.
CPublicServiceSessionDlg::CPublicServiceSessionDlg(QWidget* parent)
    : QWidget(parent), m_list(new CMFCListCtrlEx(this)), m_graph(new TrafficGraph(this)),
      m_updates(new CoalescedRefresh([this] { refreshList(); }, this)) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    auto* caption = new QLabel(QStringLiteral("Public Service Session List"), this);
    m_list->setObjectName(QStringLiteral("sessionList"));
    m_list->setTemplateSize(du.size(336, 96));
    m_graph->setObjectName(QStringLiteral("trafficGraph"));
    m_graph->setFixedHeight(du.y(22));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(du.x(6), du.y(2), du.x(4), du.y(5));
    column->setSpacing(du.y(2));
    column->addWidget(caption);
    column->addWidget(m_list, 1);
    column->addWidget(m_graph);

    m_list->addColumn(QStringLiteral("Service Name"), 100);
    m_list->addColumn(QStringLiteral("Port"), 100);
    m_list->addColumn(QStringLiteral("SessionID"), 100);
    m_list->addColumn(QStringLiteral("status"), 100);
    m_list->addColumn(QStringLiteral("reqNode"), 100);
    // Beyond the five above: they narrow every column at the default size rather than widen
    // the window.
    m_list->addColumn(QStringLiteral("Received"), 80, CMFCListCtrlEx::Column::Extra);
    m_list->addColumn(QStringLiteral("Sent"), 80, CMFCListCtrlEx::Column::Extra);
    m_list->addColumn(QStringLiteral("Time"), 60, CMFCListCtrlEx::Column::Extra);
    m_list->addColumn(QString(), 10);

    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &CPublicServiceSessionDlg::tick);
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->addUIListener(this);
    m_lastTotal = nodeTraffic();
    m_updates->request();
}

// The event filter sits on a window this panel does not own, so it is taken off here.
// m_watchedWindow is a QPointer and reads as null if that window was destroyed first.
CPublicServiceSessionDlg::~CPublicServiceSessionDlg() {
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->removeUIListener(this);
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
}

// Called from inside the manager's session handling, on the thread that relays the bytes:
// nothing here may cost more than a flag.
void CPublicServiceSessionDlg::notifyOnChangeSession() {
    m_updates->request();
}

// Below 1024 the exact count is shown; above that the value is divided by 1024 until it fits its
// unit. 1536 gives "1.5 KiB", and 3 * 1024 * 1024 becomes 3072, then 3.0, giving "3.0 MiB". The
// limit on unit keeps the index inside the table, so very large counts stay in TiB.
QString CPublicServiceSessionDlg::bytesText(quint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString CPublicServiceSessionDlg::durationText(qint64 ms) {
    // A start time later than now counts as zero and shows "0:00" rather than a negative age.
    const qint64 seconds = std::max<qint64>(0, ms) / 1000;
    // For 3723000 ms there are 3723 seconds: h is 1, m is 62 % 60 = 2 and s is 3, which reads
    // "1:02:03". With 65000 ms h is 0 and the result is "1:05".
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    const QString mmss =
        QStringLiteral("%1:%2").arg(h > 0 ? m : seconds / 60).arg(s, 2, 10, QLatin1Char('0'));
    if (h == 0)
        return mmss;
    return QStringLiteral("%1:%2:%3")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'));
}

// The order must match the Received, Sent and Time columns, which start at kFirstLiveColumn. Both
// refreshList() and tick() use these texts, so the two paths format the cells alike.
QStringList CPublicServiceSessionDlg::liveTexts(const PublicSessionInfo& info, qint64 now) const {
    return {bytesText(info.bytesToService), bytesText(info.bytesToCenter),
            durationText(now - info.openedMs)};
}

void CPublicServiceSessionDlg::refreshList() {
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    const int count = manager ? manager->getSessionCount() : 0;
    // One reading of the clock serves every row, so all ages in a refresh refer to the same
    // moment.
    const qint64 now = SessionClock::nowMs();
    std::vector<ListRowModel::Row> rows;
    rows.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const PublicSessionInfo info = manager->sessionInfo(i);
        QStringList texts{info.serviceName, QString::number(info.localPort),
                          QString::number(info.sessionID), CConnectPair::statusLabel(info.status),
                          info.reqNode};
        texts << liveTexts(info, now) << QString();
        // The session's key identifies the row across refreshes, so a row can be matched to its
        // session even when its position has changed.
        rows.push_back({QString::number(info.key), std::move(texts)});
    }
    m_list->rows()->sync(std::move(rows));
}

void CPublicServiceSessionDlg::tick() {
    // A row change waiting for its turn goes first, so that the rows match the manager's.
    m_updates->flushPending();
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    // Row numbers are used as session indexes below, so the live cells are skipped for this tick
    // if the counts still differ.
    if (manager && m_list->rowCount() == manager->getSessionCount()) {
        const ListUpdateClock clock;
        const qint64 now = SessionClock::nowMs();
        m_list->rows()->refreshColumns(
            kFirstLiveColumn, [&](int row) { return liveTexts(manager->sessionInfo(row), now); });
    }
    const quint64 total = nodeTraffic();
    // The real time since the last sample is used, because a timer can fire late. If no sample
    // time has been started, one full interval is assumed.
    const qint64 elapsed = m_sinceSample.isValid() ? m_sinceSample.restart() : kTickMs;
    if (!m_sinceSample.isValid())
        m_sinceSample.start();
    // Gives bytes per second: 5000 new bytes in 2000 ms make 2500. If the total has dropped,
    // std::min makes the difference 0 instead of letting the unsigned subtraction wrap, and an
    // elapsed time of 0 is raised to 1 to avoid dividing by zero.
    m_graph->addSample(double(total - std::min(total, m_lastTotal)) * 1000.0 /
                       double(std::max<qint64>(1, elapsed)));
    m_lastTotal = total;
}

quint64 CPublicServiceSessionDlg::nodeTraffic() const {
    quint64 total = 0;
    if (const CPublicServiceManager* publics = CPublicServiceManager::getInstance())
        total += publics->trafficTotal();
    if (const CConnectServiceManager* connects = CConnectServiceManager::getInstance())
        total += connects->trafficTotal();
    return total;
}

// Safe to call from several places, since it does nothing while the timer runs or the panel is out
// of sight. The time and total are taken anew so that traffic relayed during the pause does not
// appear as a spike in the first sample.
void CPublicServiceSessionDlg::startTick() {
    if (m_tick.isActive() || !isVisible() || window()->isMinimized())
        return;
    m_sinceSample.start();
    m_lastTotal = nodeTraffic();
    m_tick.start();
}

void CPublicServiceSessionDlg::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A minimised window is out of sight too: its state changes reach the top-level only.
    if (window() != this && m_watchedWindow != window()) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        // The panel may have been moved to another window since it was last shown, so the filter
        // follows the current one.
        m_watchedWindow = window();
        m_watchedWindow->installEventFilter(this);
    }
    startTick();
}

void CPublicServiceSessionDlg::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick.stop();
}

bool CPublicServiceSessionDlg::eventFilter(QObject* watched, QEvent* event) {
    // A restored window does not mean a visible panel, so the restart goes through startTick(),
    // which checks both. The event itself is passed on.
    if (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange) {
        if (m_watchedWindow->isMinimized())
            m_tick.stop();
        else
            startTick();
    }
    return QWidget::eventFilter(watched, event);
}
