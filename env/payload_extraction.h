// Unpacking the archive appended to the program's own file.
#pragma once

#include <string>

namespace env {

inline constexpr int kPayloadExtractionFailed = 201;

// Runs `unzip -qq <own file> -d <destination>`; 0 when unzip exited with
// 0 or 1 (its warning about the program's bytes before the archive),
// kPayloadExtractionFailed for every other outcome.
int extractPayload(const std::string& destination);

// The judgement alone, on a raw wait status.
int judgePayloadExtraction(int rawStatus);

}  // namespace env
