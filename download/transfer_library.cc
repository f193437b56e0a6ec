#include "download/transfer_library.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace download {

void initializeTransferLibrary() {
  static const bool initialized = [] {
    // OpenSSL decides about its configuration once per process, at the
    // first initialisation; libcurl's later request to load it is then
    // ignored. Its error strings are never shown (messages carry libcurl's
    // texts), and loading them is most of the start-up work.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialized;
}

}  // namespace download
