// One-time set-up of libcurl and the TLS library under it.
#pragma once

namespace download {

// Initialises OpenSSL without reading any configuration file: the program
// carries its own OpenSSL, and the machine's openssl.cnf, engines and
// providers belong to another one. Runs before the first transfer, which
// is the first use of OpenSSL (signatures are checked after a download);
// later calls do nothing. A run that downloads nothing never pays for it.
void initializeTransferLibrary();

}  // namespace download
