// The unsaved-settings box: its text and its one OK button.
#include "ui/UnsavedSettingsBox.h"

#include "ui/MessageBox.h"

QString UnsavedSettingsBox::text(const QStringList& files) {
    return QStringLiteral("設定ファイルを保存できませんでした: ") +
           files.join(QStringLiteral(", "));
}

void UnsavedSettingsBox::show(const QStringList& files) {
    MessageBox::show(nullptr, text(files), MessageBox::Ok, MessageBox::Critical);
}
