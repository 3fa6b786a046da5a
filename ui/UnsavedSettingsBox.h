// The box the desktop agent shows before it ends when settings files could not be saved (the
// daemon says the same on standard error). Owns nothing.
#pragma once

#include <QString>
#include <QStringList>

class UnsavedSettingsBox {
public:
    // "設定ファイルを保存できませんでした: " and the file names, through MessageBox.
    static void show(const QStringList& files);
    static QString text(const QStringList& files);
};
