// The About box: program title with the product version, the maker's notice and a link to the
// home page. Owns its controls.
#pragma once

#include <QDialog>

class QLabel;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // "Ver.:" and the product version of this build, worked out on the first call and kept.
    static const QString& getProductVersionText();
    // The version line of the box for a product version text: "," shown as "-", ";" as ".",
    // and a blank at the end.
    static QString versionLine(const QString& productVersionText);

    QString versionText;
    QLabel* versionLabel() const { return m_versionLabel; }

private:
    QLabel* m_versionLabel;
};
