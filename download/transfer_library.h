// One-time set-up of libcurl and the TLS library under it.
#pragma once

namespace download {

// Initialises OpenSSL without reading any configuration file: the program
// carries its own OpenSSL, and the machine's openssl.cnf, engines and
// providers belong to another one. Must run before anything else uses
// OpenSSL; later calls do nothing.
void initializeTransferLibrary();

}  // namespace download
