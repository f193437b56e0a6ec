// The outcome of checking a signature, and the words the user reads for it.
// Every reason for refusing a signed file is here, the download's own
// included, so that each is spelt once for the code and its tests.
#pragma once

#include <string>

namespace signing {

enum class Verdict {
  kValid,
  kMalformed,  // the signature file is not one minisign could have written
  kOtherKey,   // made with a key whose id differs from the trusted key's
  kMismatch,   // the file's or the trusted comment's signature fails
};

inline const std::string kMalformedReason = "the signature file is malformed";
inline const std::string kOtherKeyReason = "it is signed by another key";
inline const std::string kMismatchReason = "the signature does not match";
inline const std::string kNotDownloadedReason =
    "the signature could not be downloaded";
inline const std::string kMalformedTimestampReason =
    "its trusted comment gives a time stamp too large to be a time";

// The reason for refusing; empty for kValid.
const std::string& reasonText(Verdict verdict);

}  // namespace signing
