// The session list panel: one read-only row per live session to a published service, rebuilt
// from the public service manager on every session change. Owns its controls; registered with
// the manager as a UI listener for its whole life.
#pragma once

#include "publicservice/CPublicServiceUIListener.h"

#include <QWidget>

class CMFCListCtrlEx;

class CPublicServiceSessionDlg : public QWidget, public CPublicServiceUIListener {
    Q_OBJECT
public:
    explicit CPublicServiceSessionDlg(QWidget* parent = nullptr);
    ~CPublicServiceSessionDlg() override;

    static QSize templateSize() { return QSize(346, 113); }

    void notifyOnChangeSession() override;
    void refreshList();

    CMFCListCtrlEx* sessionList() const { return m_list; }

private:
    CMFCListCtrlEx* m_list;
};
