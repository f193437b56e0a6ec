#include "agent/agent_signature.h"

#include <cstdio>

#include "base/messages.h"
#include "base/payload_layout.h"
#include "download/small_file_download.h"
#include "signing/file_verification.h"
#include "signing/signature_file.h"

namespace agent {
namespace {

const std::string kSignatureSubject = "The install agent's signature";

}  // namespace

base::Status checkAgentSignature(const std::string& archive, const std::string& url,
                                 const signing::PublicKey& key, base::MessageSink sink,
                                 std::string* signedAt) {
  std::string text;
  base::Status fetched = download::downloadSmallFile(
      base::signatureUrl(url), signing::kMaxSignatureFileSize, kSignatureSubject, &text, sink);
  if (fetched.wasInterrupted()) return fetched;
  std::string reason = signing::kNotDownloadedReason;
  if (fetched.ok()) {
    const signing::Verdict verdict = signing::verifyFile(archive, text, key);
    if (verdict == signing::Verdict::kValid) {
      // The global signature, just checked, covers the trusted comment.
      const auto parsed = signing::parseSignatureFile(text);
      const signing::TrustedTime time =
          parsed ? signing::signatureTimestamp(parsed->trustedComment) : signing::TrustedTime{};
      if (!time.malformed) {
        *signedAt = time.seconds ? std::to_string(*time.seconds) : "";
        return base::Status::success();
      }
      reason = signing::kMalformedTimestampReason;
    } else {
      reason = signing::reasonText(verdict);
    }
  }
  // Should the removal fail, the work directory goes at the end of the run.
  (void)std::remove(archive.c_str());
  base::Status failure = base::Status::failure(base::notSignedMessage(url, reason));
  // Why the signature could not be downloaded, when that is known.
  if (!fetched.ok() && !fetched.message().empty())
    return std::move(failure).explain(fetched.message());
  return failure;
}

}  // namespace agent
