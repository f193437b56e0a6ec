// A flaky network and lying servers: retries with their notices, resumed
// downloads, and the record of the bytes actually received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "download/download_test_fixture.h"
#include "download/failure_cause.h"
#include "download/transfer.h"

namespace download {
namespace {

using testsupport::ServerProcess;
using Messages = std::vector<std::string>;

// Runs the fixture's probe and download against servers whose answers are scripted per request,
// then compares the notices, the requests the server recorded and the archive's bytes.
class DownloadRetryTest : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    // Must follow the base SetUp, which sets 0. Three retries make four attempts in all, the total
    // that notice() expects.
    environment_.set("VX_DOWNLOAD_RETRIES", "3");
  }

  // `extraJson` holds bare JSON members without the enclosing braces; they are joined after
  // "body_file" with a comma.
  ServerProcess scriptedServer(const std::string& extraJson = "") {
    const auto bodyFile = work_ / "served-body.bin";
    testsupport::writeFile(bodyFile, body_);
    std::string json = "{\"body_file\": " + jsonString(bodyFile.string());
    if (!extraJson.empty()) json += ", " + extraJson;
    return ServerProcess::scripted(json + "}");
  }

  // The Range and If-Range of each GET, "-" for none.
  static std::vector<std::string> getRanges(const ServerProcess& server) {
    // The probe's HEAD is left out, so the list holds one entry per download attempt; a plain GET
    // gives "- -".
    std::vector<std::string> ranges;
    for (RequestRecord& record : requestRecords(server))
      if (record["method"] == "GET") ranges.push_back(record["range"] + " " + record["if_range"]);
    return ranges;
  }

  // `attempt` is the one about to start, so the first notice of a download says 2; the total of 4
  // fits only tests that keep the three retries of SetUp.
  static std::string notice(const std::string& problem, long seconds, int attempt) {
    return base::retryNoticeMessage(problem, seconds, attempt, 4);
  }

  // 98304 bytes, far more than the scripted cuts after 1000 and 5000 bytes, so each cut falls
  // inside the body.
  const std::string body_ = binaryArchiveBytes(size_t{96} * 1024);
};

// Retry-After: 0 keeps these tests from waiting; the waits themselves are
// tested below.
const std::string kNoWait = R"("extra_headers": ["Retry-After: 0"])";

TEST_F(DownloadRetryTest, ACutDownloadResumesWhereItStopped) {
  // Each GET takes the next entry of the sequence; the third finds none left and is answered in
  // full.
  ServerProcess server = scriptedServer(
      kNoWait + R"(, "get_sequence": [{"drop_after": 1000}, {"drop_after": 5000}])");
  ASSERT_TRUE(download(server.url("/agent.zip")));
  const std::string cut = libraryText(CURLE_PARTIAL_FILE);
  EXPECT_EQ(messages(), (Messages{notice(cut, 0, 2), notice(cut, 0, 3)}));
  // The second answer starts at byte 1000 and is cut after 5000 more, so the third request starts
  // at 6000. Counting only the latest attempt's bytes would give 5000 and a damaged archive.
  EXPECT_EQ(getRanges(server), (std::vector<std::string>{
                                   "- -", "bytes=1000- \"v1\"", "bytes=6000- \"v1\""}));
  EXPECT_EQ(archiveContent(), body_);
  // The carriage return belongs to the recorded line: only the line feed is dropped when the
  // header is captured.
  EXPECT_EQ(received_.validateString, "ETag: \"v1\"\r");
}

// In each case the first GET is cut, and the archive must still equal the body exactly, with no
// leftover of the first 1000 bytes in front of it. The expected ranges tell whether a resume was
// tried: a weak or missing tag cannot vouch for the bytes held, so those cases ask for the whole
// file at once.
TEST_F(DownloadRetryTest, WhatDoesNotResumeStartsOver) {
  struct Case {
    const char* name;
    std::string config;  // besides a first GET cut after 1000 bytes
    std::vector<std::string> ranges;
    std::string stored;
  } cases[] = {
      {"ServerIgnoresRange", R"("honour_range": false)",
       {"- -", "bytes=1000- \"v1\""}, "ETag: \"v1\"\r"},
      // The file changed between the attempts: If-Range no longer matches,
      // the server sends the new one whole, and its tag is the record.
      {"ETagChanged", R"("etag_lines": ["ETag: \"v1\""], "get_sequence": [{"drop_after": 1000}, {"etag_lines": ["ETag: \"v2\""]}])",
       {"- -", "bytes=1000- \"v1\""}, "ETag: \"v2\"\r"},
      // A server that heeds no If-Range sends part of the changed file
      // (206, tag v2): nothing of it is appended, the whole file is asked
      // for again and recorded by its own tag.
      {"PartOfAnotherFile", R"("etag_lines": ["ETag: \"v1\""], "get_sequence": [{"drop_after": 1000}, {"etag_lines": ["ETag: \"v2\""], "ignore_if_range": true}, {"etag_lines": ["ETag: \"v2\""]}])",
       {"- -", "bytes=1000- \"v1\"", "- -"}, "ETag: \"v2\"\r"},
      {"WeakETag", R"("etag_lines": ["ETag: W/\"v1\""])", {"- -", "- -"}, "ETag: W/\"v1\"\r"},
      {"NoETag", R"("etag_lines": [])", {"- -", "- -"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = kNoWait + ", " + c.config;
    // Cases that script their own sequence already begin it with the cut; the others get it here,
    // so the key appears once.
    if (c.config.find("get_sequence") == std::string::npos)
      config += R"(, "get_sequence": [{"drop_after": 1000}])";
    ServerProcess server = scriptedServer(config);
    ASSERT_TRUE(download(server.url("/agent.zip")));
    // Only the cut is announced. PartOfAnotherFile sends three GETs and still gives one message,
    // so asking again after the mismatched part must stay silent.
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(getRanges(server), c.ranges);
    EXPECT_EQ(archiveContent(), body_);
    EXPECT_EQ(received_.validateString, c.stored);
  }
}

TEST_F(DownloadRetryTest, WhichStatusesAreTriedAgain) {
  struct Case {
    // `gets` counts the first attempt too: three retries against a lasting 503 make 4. An empty
    // `messages` means the texts are not compared, as for EachTransientStatus, whose seven
    // possible attempts do not fit the total of 4 in notice().
    const char* name;
    std::string retries;
    std::string config;
    int gets;
    Messages messages;
    bool succeeds;
    long endStatus = 0;  // the status a failed download ends with
  } cases[] = {
      {"TwiceUnavailable", "3",
       kNoWait + R"(, "get_sequence": [{"get_status": 503}, {"get_status": 503}])", 3,
       {notice("HTTP status 503", 0, 2), notice("HTTP status 503", 0, 3)}, true},
      {"EachTransientStatus", "6",
       kNoWait + R"(, "get_sequence": [{"get_status": 408}, {"get_status": 429}, {"get_status": 500}, {"get_status": 502}, {"get_status": 504}])",
       6, {}, true},
      {"NotFoundIsFinal", "3", kNoWait + R"(, "get_status": 404)", 1,
       {base::serverNotReachedMessage()}, false, 404},
      {"ForbiddenIsFinal", "3", kNoWait + R"(, "get_status": 403)", 1,
       {base::httpErrorMessage(403)}, false, 403},
      {"UnavailableForEver", "3", kNoWait + R"(, "get_status": 503)", 4,
       {notice("HTTP status 503", 0, 2), notice("HTTP status 503", 0, 3),
        notice("HTTP status 503", 0, 4), base::httpErrorMessage(503)},
       false, 503},
      {"RetriesOff", "0", kNoWait + R"(, "get_status": 503)", 1,
       {base::httpErrorMessage(503)}, false, 503},
      {"UnusableValueMeansTheDefault", "many", kNoWait + R"(, "get_status": 503)", 4, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment_.set("VX_DOWNLOAD_RETRIES", c.retries);
    ServerProcess server = scriptedServer(c.config);
    const std::string url = server.url("/agent.zip");
    EXPECT_EQ(download(url), c.succeeds);
    // Taken even when the case compares nothing, because this empties the capture for the next
    // case.
    const Messages reported = messages();
    if (!c.messages.empty()) {
      Messages expected = c.messages;
      // The status that ended it, with the URL, before the line reporting it.
      if (c.endStatus != 0) {
        // Goes in before the last expected line: UnavailableForEver thus expects three notices,
        // the status line and the final error, five in all. A 404 has its own wording.
        expected.insert(expected.end() - 1,
                        c.endStatus == 404
                            ? base::notFoundMessage("The install agent", url)
                            : base::httpStatusMessage(url, c.endStatus,
                                                      reasonPhrase(c.endStatus)));
      }
      EXPECT_EQ(reported, expected);
    }
    EXPECT_EQ(server.requestCount("GET"), c.gets);
    // The scripted statuses apply to GET alone, so the probe succeeds at once and a failing
    // download does not repeat it.
    EXPECT_EQ(server.requestCount("HEAD"), 1);
    if (c.succeeds) {
      EXPECT_EQ(archiveContent(), body_);
    }
  }
}

TEST_F(DownloadRetryTest, TheProbeIsTriedAgainToo) {
  // Only the first HEAD fails. The notice has the same form and total as a download's, so the
  // probe gets the same number of attempts.
  ServerProcess server =
      scriptedServer(kNoWait + R"(, "head_sequence": [{"head_status": 502}])");
  ASSERT_TRUE(download(server.url("/agent.zip")));
  EXPECT_EQ(messages(), Messages{notice("HTTP status 502", 0, 2)});
  EXPECT_EQ(server.requestCount("HEAD"), 2);
}

TEST_F(DownloadRetryTest, WaitsDoubleUnlessTheServerSaysHowLong) {
  {
    SCOPED_TRACE("backoff");
    // Without kNoWait the client's own backoff applies, and the test really waits: 1 second, then
    // 2.
    ServerProcess server = scriptedServer(
        R"("get_sequence": [{"get_status": 503}, {"get_status": 503}])");
    ASSERT_TRUE(download(server.url("/agent.zip")));
    EXPECT_EQ(messages(), (Messages{notice("HTTP status 503", 1, 2),
                                    notice("HTTP status 503", 2, 3)}));
  }
  {
    SCOPED_TRACE("Retry-After");
    // The first backoff would be 1 second, so a notice of 2 shows that the server's value was
    // used.
    ServerProcess server = scriptedServer(
        R"("get_sequence": [{"get_status": 503, "extra_headers": ["Retry-After: 2"]}])");
    ASSERT_TRUE(download(server.url("/agent.zip")));
    EXPECT_EQ(messages(), Messages{notice("HTTP status 503", 2, 2)});
  }
}

// What the download says arrived is the tag of the bytes received: the
// probe's may describe another file, a redirect's none at all.
TEST_F(DownloadRetryTest, WhatArrivedIsKnownByTheTagOfTheBytesReceived) {
  {
    SCOPED_TRACE("the file changed between probe and download");
    // The top-level tag answers the HEAD, while the sequence entry replaces it for the first GET
    // only.
    ServerProcess server = scriptedServer(
        R"("etag_lines": ["ETag: \"A\""], "get_sequence": [{"etag_lines": ["ETag: \"B\""]}])");
    ASSERT_TRUE(download(server.url("/agent.zip")));
    EXPECT_EQ(probe_.validateString, "ETag: \"A\"\r");
    EXPECT_EQ(received_.validateString, "ETag: \"B\"\r");
  }
  {
    SCOPED_TRACE("a redirect's tag");
    // Started first because its URL goes into the redirect. It sends no tag, so a recorded "R"
    // could only have leaked from the 302.
    ServerProcess target = scriptedServer(R"("etag_lines": [])");
    ServerProcess redirecting = scriptedServer(
        R"("redirect": {"status": 302, "location": )" + jsonString(target.url("/agent.zip")) +
        R"(, "etag_lines": ["ETag: \"R\""]})");
    ASSERT_TRUE(download(redirecting.url("/agent.zip")));
    EXPECT_EQ(probe_.validateString, "") << "the final response had none";
    EXPECT_EQ(received_.validateString, "");
  }
  // Covers both blocks: neither a tag that changes after the probe nor a followed redirect is
  // reported or retried.
  EXPECT_EQ(messages(), Messages{});
}

}  // namespace
}  // namespace download
