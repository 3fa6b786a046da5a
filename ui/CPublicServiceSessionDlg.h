// The session list panel: one read-only row per live session to a published service, with the
// bytes relayed each way and how long the session has lived, and under the list a graph of the
// node's traffic over the last minutes. Rows follow the public service manager's changes one
// row at a time, merged to at most about ten updates a second; the byte, duration and graph
// columns are read once a second while the panel is visible and not at all while it is hidden
// or its window minimised.
// Owns its controls and timers; registered with the manager as a UI listener for its whole
// life.
#pragma once

#include "publicservice/CPublicServiceUIListener.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class CMFCListCtrlEx;
class CoalescedRefresh;
class TrafficGraph;
struct PublicSessionInfo;

class CPublicServiceSessionDlg : public QWidget, public CPublicServiceUIListener {
    Q_OBJECT
public:
    explicit CPublicServiceSessionDlg(QWidget* parent = nullptr);
    ~CPublicServiceSessionDlg() override;

    static QSize templateSize() { return QSize(346, 113); }
    static constexpr int kTickMs = 1000;
    // The columns after the fixed ones: bytes to the service, bytes to the Center, age.
    static constexpr int kFirstLiveColumn = 5;

    void notifyOnChangeSession() override;
    // Brings the rows up to date with the manager now (the merged updates call it).
    void refreshList();
    // One tick: the byte and duration cells and the graph.
    void tick();

    CMFCListCtrlEx* sessionList() const { return m_list; }
    CoalescedRefresh* updates() const { return m_updates; }
    TrafficGraph* trafficGraph() const { return m_graph; }
    bool tickRunning() const { return m_tick.isActive(); }

    // How the cells read: "512 B", "1.5 KiB", "3.2 MiB"; "0:07", "12:34", "1:02:03".
    static QString bytesText(quint64 bytes);
    static QString durationText(qint64 ms);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStringList liveTexts(const PublicSessionInfo& info, qint64 now) const;
    quint64 nodeTraffic() const;
    void startTick();

    CMFCListCtrlEx* m_list;
    TrafficGraph* m_graph;
    CoalescedRefresh* m_updates;
    QTimer m_tick;
    quint64 m_lastTotal = 0;
    QElapsedTimer m_sinceSample;
    QPointer<QWidget> m_watchedWindow;
};
