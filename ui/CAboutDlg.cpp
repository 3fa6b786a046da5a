// About box and product version text.
#include "ui/CAboutDlg.h"

#include "ui/DialogUnits.h"
#include "ui/HomePage.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#ifndef WK_VERSION_TEXT
#error "WK_VERSION_TEXT must come from the build (the project version)"
#endif

// Builds a fixed-size box whose version line goes through two static helpers before it is shown.
// The version macro from the build gets its "Ver.:" prefix once, in a function-local static, so
// the returned reference stays valid for later calls. versionLine then turns that text into the
// displayed line, and the constructor keeps the result in versionText as well as in the label.
// Controls are placed in dialog units, so the layout follows the dialog font.
const QString& CAboutDlg::getProductVersionText() {
    static const QString text = QStringLiteral("Ver.:") + QLatin1String(WK_VERSION_TEXT);
    return text;
}

QString CAboutDlg::versionLine(const QString& productVersionText) {
    QString version = productVersionText;
    // The two replacements don't feed each other, so their order is free: "Ver.:1,2;3" gives
    // "Ver.:1-2.3".
    version.replace(QLatin1Char(','), QLatin1Char('-'));
    version.replace(QLatin1Char(';'), QLatin1Char('.'));
    return QStringLiteral("Skerrylink Server Agent ") + version + QStringLiteral(" ");
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_versionLabel(new QLabel(QStringLiteral("Wharfkeep, Version 1.0"), this)) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS UI Gothic"), 9);
    setFixedSize(du.size(222, 68));
    setWindowTitle(QStringLiteral("Skerrylink Server Agent"));

    auto* icon = new QLabel(this);
    const QRect iconRect = du.rect(14, 14, 20, 20);
    icon->setPixmap(QIcon(QStringLiteral(":/wharfkeep.png")).pixmap(32, 32));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Only the top left corner comes from dialog units. The size stays at 32 x 32 to match the
    // pixmap, so the icon isn't cut to the 20 x 20 unit rectangle.
    icon->setGeometry(QRect(iconRect.topLeft(), QSize(32, 32)));
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->setTextFormat(Qt::PlainText);
    du.placeText(m_versionLabel, 42, 14, 174, 8);
    auto* notice = new QLabel(QStringLiteral("Copyright (C) Glenbarrow"), this);
    notice->setTextFormat(Qt::PlainText);
    du.placeText(notice, 42, 26, 114, 8);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    du.place(ok, 168, 48, 50, 14);
    // The href is only a token: QLabel doesn't open links itself by default but emits
    // linkActivated, and the handler below ignores the token.
    auto* link = new QLabel(QStringLiteral("<a href=\"home\">Glenbarrowホームページ</a>"), this);
    link->setObjectName(QStringLiteral("homePageLink"));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setFocusPolicy(Qt::TabFocus);
    du.placeText(link, 42, 40, 84, 13);

    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(link, &QLabel::linkActivated, this, [] { HomePage::open(); });

    versionText = versionLine(getProductVersionText());
    m_versionLabel->setText(versionText);
}
