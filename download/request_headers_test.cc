#include "download/request_headers.h"

#include <gtest/gtest.h>

namespace download {
namespace {

// What the server received is the download's test (agent_download_test.cc);
// here: which conditions a tag from a server may become.
TEST(RequestHeaderLines, SendsOnlyConditionsThatAreEntityTags) {
  const std::vector<std::string> always = {"Cache-Control: no-cache", "Pragma: no-cache"};
  const auto with = [&always](std::vector<std::string> more) {
    std::vector<std::string> lines = always;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const struct {
    const char* name;
    RequestConditions conditions;
    std::vector<std::string> lines;
  } cases[] = {
      {"None", {}, always},
      {"IfNoneMatch", {"\"v1\""}, with({"If-None-Match: \"v1\""})},
      {"Weak", {"W/\"v1\""}, with({"If-None-Match: W/\"v1\""})},
      {"IfRange", {"", "\"v1\""}, with({"If-Range: \"v1\""})},
      {"Both", {"\"a\"", "\"b\""}, with({"If-None-Match: \"a\"", "If-Range: \"b\""})},
      {"EmptyTag", {"\"\""}, with({"If-None-Match: \"\""})},
      // A server's line that no request may carry on.
      {"CarriageReturn", {"\"a\"\rX-Injected: 1\r\"b\""}, always},
      {"LineFeed", {"\"a\nb\""}, always},
      {"Nul", {std::string("\"a\0b\"", 5)}, always},
      {"Unquoted", {"abc"}, always},
      {"QuoteInside", {"\"a\"b\""}, always},
      {"BlankInside", {"\"a b\""}, always},
      {"LoneQuote", {"\""}, always},
  };
  for (const auto& row : cases)
    EXPECT_EQ(requestHeaderLines(row.conditions), row.lines) << row.name;
}

}  // namespace
}  // namespace download
