/*
 * Maps a verdict to one of the shared reason strings and returns it by reference, without a copy.
 */
#include "signing/verdict.h"

namespace signing {

const std::string& reasonText(Verdict verdict) {
  static const std::string kNone;
  switch (verdict) {
    case Verdict::kValid:
      return kNone;
    case Verdict::kMalformed:
      return kMalformedReason;
    case Verdict::kOtherKey:
      return kOtherKeyReason;
    case Verdict::kMismatch:
      return kMismatchReason;
  }
  // Reached only by a value outside the enumerators, which must not read as valid.
  return kMismatchReason;
}

}  // namespace signing
