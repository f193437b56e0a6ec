#include "agent/agent_signature.h"

#include <cstdio>

#include "base/messages.h"
#include "base/payload_layout.h"
#include "download/small_file_download.h"
#include "signing/file_verification.h"
#include "signing/signature_file.h"

namespace agent {

base::Status checkAgentSignature(const std::string& archive, const std::string& url,
                                 const signing::PublicKey& key, base::MessageSink sink) {
  std::string text;
  base::Status fetched =
      download::downloadSmallFile(base::signatureUrl(url), signing::kMaxSignatureFileSize, &text, sink);
  if (fetched.wasInterrupted()) return fetched;
  std::string reason = signing::kNotDownloadedReason;
  if (fetched.ok()) {
    const signing::Verdict verdict = signing::verifyFile(archive, text, key);
    if (verdict == signing::Verdict::kValid) return base::Status::success();
    reason = signing::reasonText(verdict);
  }
  // Should the removal fail, the work directory goes at the end of the run.
  (void)std::remove(archive.c_str());
  return base::Status::failure(base::notSignedMessage(url, reason));
}

}  // namespace agent
