#include "download/transfer_library.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace download {

void initializeTransferLibrary() {
  static const bool initialized = [] {
    // OpenSSL decides about its configuration once per process, at the
    // first initialisation; libcurl's later request to load it is then
    // ignored.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialized;
}

}  // namespace download
