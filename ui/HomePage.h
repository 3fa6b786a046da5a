// The maker's home page that both links of the desktop agent open: its address comes from the
// setting "HOMEPAGE" in section "SYSTEM" of SkerlinClient.ini, or the built-in default.
// Owns nothing.
#pragma once

#include "control/ClientSettings.h"

#include <QUrl>

class HomePage {
public:
    static constexpr const char* kDefaultAddress = ClientSettings::kDefaultHomePage;

    // The configured address (read on each call: the file may be edited while running).
    static QUrl address();
    // Only web addresses are handed to the desktop: a settings file must not be able to make
    // a click run a program or open a local file.
    static bool isOpenable(const QUrl& url);
    // Opens the address with the desktop's URL handler; false (with a trace) if refused.
    static bool open();
};
