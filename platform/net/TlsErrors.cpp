// OpenSSL's error queue and certificate check results as text.
#include "platform/net/TlsErrors.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/x509.h>

// Turns OpenSSL's error state into text; ERR_get_error removes each entry it returns, so a second
// take() straight after the first gives only its fallback.
QString TlsErrors::take(const QString& fallback) {
    QStringList parts;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char text[256];
        // Text longer than the buffer is cut but still NUL-terminated, which fromUtf8 needs to
        // find its end.
        ERR_error_string_n(e, text, sizeof text);
        parts.append(QString::fromUtf8(text));
    }
    return parts.isEmpty() ? fallback : parts.join(QStringLiteral("; "));
}

QString TlsErrors::verifyText(long result) {
    return QString::fromUtf8(X509_verify_cert_error_string(result));
}

void TlsErrors::clear() {
    ERR_clear_error();
}
