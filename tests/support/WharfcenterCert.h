// `wharfcenter cert ...` run from the tests' build (WK_BIN_DIR): the certificates of the TLS and
// cluster tests come from the Center's own command, as a user's would.
#pragma once

#include <QByteArray>
#include <QStringList>

namespace WharfcenterCert {
// Runs `wharfcenter cert <arguments>`; true when it exits 0 (else its error output is given as
// a warning). `output` gets what it printed on standard output.
bool run(const QStringList& arguments, QByteArray* output = nullptr);
} // namespace WharfcenterCert
