// Readable texts for what OpenSSL reports: its per-thread error queue, and the outcome of a
// certificate check. Owns nothing.
#pragma once

#include <QString>

class TlsErrors {
public:
    // Every entry of OpenSSL's error queue, oldest first, joined by "; ", and the queue left
    // empty. `fallback` when the queue held nothing.
    static QString take(const QString& fallback = QString());
    // The text of an X509_V_* certificate check result.
    static QString verifyText(long result);
    // Empties the queue, so that what a call leaves there is its own.
    static void clear();
};
