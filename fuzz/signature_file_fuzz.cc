// The signature file is downloaded beside the agent, from wherever the
// agent came from: any bytes at all. What the parser accepts must be four
// lines it could write back the same way, with nothing the checker would
// read differently from minisign.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "signature_lines.h"
#include "signing/signature_file.h"

namespace {

using fuzz::require;

bool same(const signing::SignatureFile& a, const signing::SignatureFile& b) {
  return a.algorithm == b.algorithm && a.keyId == b.keyId && a.signature == b.signature &&
         a.trustedComment == b.trustedComment && a.globalSignature == b.globalSignature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<signing::SignatureFile> file = signing::parseSignatureFile(text);
  if (!file) return 0;
  require(text.size() <= signing::kMaxSignatureFileSize, "accepted an oversized signature file");

  // minisign reads the trusted comment as a C string up to the line end.
  const std::string& comment = file->trustedComment;
  require(comment.find('\n') == std::string::npos, "trusted comment holds a line feed");
  require(comment.find('\0') == std::string::npos, "trusted comment holds a NUL");
  require(comment.empty() || comment.back() != '\r', "trusted comment ends in a carriage return");
  require(text.find("trusted comment: " + comment) != std::string_view::npos,
          "trusted comment is not taken from the text");

  // Base64 has one accepted spelling per value, so both lines are in the
  // text exactly as they encode again.
  std::string line = fuzz::signatureLine(*file);
  std::string global = fuzz::globalLine(*file);
  require(text.find(line) != std::string_view::npos, "signature line is not canonical");
  require(text.find(global) != std::string_view::npos, "global signature line is not canonical");

  for (const char* end : {"\n", "\r\n"}) {
    std::string written = std::string("untrusted comment: written again") + end + line + end +
                          "trusted comment: " + comment + end + global + end;
    std::optional<signing::SignatureFile> again = signing::parseSignatureFile(written);
    require(again && same(*again, *file), "the file written again parses differently");
  }
  return 0;
}
