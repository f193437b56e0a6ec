/*
 * Checks the server launchers end to end by talking to them through libcurl. Each test starts a
 * server, sends HEAD and GET requests through a Client, and examines the Response that comes back.
 * Most then compare the server's own request counts with what was sent. Request order matters,
 * because one Client keeps its connection between calls and configuration changes on a scripted
 * server accumulate.
 */
#include "tests/support/test_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// Result of one transfer: the callbacks fill headerLines and body while it runs, and the numbers
// are read from the handle afterwards.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  long newConnections = 0;
  std::vector<std::string> headerLines;  // raw, line ends included
  std::string body;

  // Compares the whole line, so letter case, blanks and the line end must all match.
  bool hasHeaderLine(const std::string& line) const {
    for (const auto& header : headerLines) {
      if (header == line) return true;
    }
    return false;
  }
  // Returns the first match, case-sensitively, or an empty string when there is none; rfind with
  // position 0 matches only at the start.
  std::string headerStartingWith(const std::string& prefix) const {
    for (const auto& header : headerLines) {
      if (header.rfind(prefix, 0) == 0) return header;
    }
    return {};
  }
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line, including the status line and the blank line that ends the headers.
// The data is not null-terminated, so the length must be passed.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
  return size * count;
}

// One libcurl handle, so consecutive requests may share a connection the way
// the installer's HEAD and GET do.
class Client {
 public:
  // Only the path is kept, and the certificate file disappears with the TestCa, so the TestCa must
  // outlive the requests.
  explicit Client(const TestCa* ca = nullptr) : curl_(curl_easy_init(), curl_easy_cleanup) {
    if (ca) caFile_ = ca->caFile().string();
  }

  // Options stay on the handle between calls, so both method switches are set every time;
  // otherwise a GET after a HEAD would still have no body.
  Response perform(const std::string& url, bool head) {
    Response response;
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, head ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    // These pointers refer to the local response and are valid for this transfer only; each call
    // sets them again before performing.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headerLines);
    response.code = curl_easy_perform(curl);
    // Read even when the transfer failed, so a response cut short still reports its status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &response.httpVersion);
    // Counts connections opened for this transfer alone; 0 means an existing one was reused.
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &response.newConnections);
    return response;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::string caFile_;
};

struct HeaderCase {
  const char* name;
  const char* config;
  const char* lineEnd;
  const char* expectedEtagLine;  // null: no ETag line at all
};

// GoogleTest finds this overload by argument type and prints the case name in place of raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class ScriptedServerHeaders : public testing::TestWithParam<HeaderCase> {};

TEST_P(ScriptedServerHeaders, HeadSendsLinesVerbatimAndGetReusesTheConnection) {
  const HeaderCase& c = GetParam();
  TemporaryTestDirectory directory;
  // The embedded null makes the length matter: sizeof is 19, so 18 bytes are written, whereas a
  // C-string conversion would stop after 9.
  const char archive[] = "PK\x03\x04 body\0with nul";
  writeFile(directory / "agent.zip", std::string(archive, sizeof archive - 1));
  // Strips the outer braces so the case's settings can be joined to body_file in one object. "{}"
  // leaves nothing, and then no comma is added.
  const std::string behaviour = std::string(c.config).substr(1, std::string(c.config).size() - 2);
  const std::string config = "{\"body_file\": \"" + (directory / "agent.zip").string() + "\"" +
                             (behaviour.empty() ? "" : ", " + behaviour) + "}";
  auto server = ServerProcess::scripted(config);
  Client client;

  const Response head = client.perform(server.url("/agent.zip"), true);
  ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  EXPECT_EQ(head.status, 200);
  ASSERT_FALSE(head.headerLines.empty());
  for (const auto& line : head.headerLines) {
    EXPECT_TRUE(line.ends_with(c.lineEnd)) << line;
    // A line ending in "\r\n" also ends in "\n", so the bare-LF case needs this second check.
    EXPECT_FALSE(std::string(c.lineEnd) == "\n" && line.ends_with("\r\n")) << line;
  }
  if (c.expectedEtagLine) {
    EXPECT_TRUE(head.hasHeaderLine(c.expectedEtagLine)) << "missing " << c.expectedEtagLine;
  } else {
    // Searching for "tag" catches both the "ETag" and "etag" spellings.
    for (const auto& line : head.headerLines) EXPECT_EQ(line.find("tag"), std::string::npos);
  }
  EXPECT_TRUE(head.hasHeaderLine("Content-Length: " + std::to_string(sizeof archive - 1) + c.lineEnd));
  EXPECT_TRUE(head.body.empty());

  const Response get = client.perform(server.url("/agent.zip"), false);
  ASSERT_EQ(get.code, CURLE_OK) << curl_easy_strerror(get.code);
  EXPECT_EQ(get.body, readFile(directory / "agent.zip"));
  EXPECT_EQ(get.newConnections, 0) << "keep-alive connection was not reused";

  EXPECT_EQ(server.requestCount("HEAD"), 1);
  EXPECT_EQ(server.requestCount("GET"), 1);
  EXPECT_EQ(server.accessLog(),
            (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}));
}

// In the raw strings, \n and \" remain JSON escapes that the server decodes. The names become part
// of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedServerHeaders,
    testing::Values(
        HeaderCase{"DefaultCrLf", R"({})", "\r\n", "ETag: \"v1\"\r\n"},
        HeaderCase{"LowerCaseNoBlankLf", R"({"etag_lines": ["etag:\"a b\""], "line_end": "\n"})",
                   "\n", "etag:\"a b\"\n"},
        HeaderCase{"NoEtag", R"({"etag_lines": []})", "\r\n", nullptr}),
    [](const testing::TestParamInfo<HeaderCase>& test) { return std::string(test.param.name); });

TEST(ScriptedServerSupport, ConfigChangesWhileRunningAndControlRequestsAreNotCounted) {
  auto server = ServerProcess::scripted();
  Client client;
  EXPECT_TRUE(client.perform(server.url("/a"), true).hasHeaderLine("ETag: \"v1\"\r\n"));

  server.setConfig(R"({"etag_lines": ["ETag: \"v2\""]})");
  EXPECT_TRUE(client.perform(server.url("/a"), true).hasHeaderLine("ETag: \"v2\"\r\n"));

  // Five bytes of "scripted agent archive\n" arrive as "scrip"; ending before the announced length
  // gives CURLE_PARTIAL_FILE.
  server.setConfig(R"({"drop_after": 5})");
  const Response dropped = client.perform(server.url("/a"), false);
  EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dropped.body, "scrip");

  // Settings are merged, so drop_after has to be cleared explicitly or it would remain in force.
  server.setConfig(R"({"drop_after": null, "get_status": 503})");
  const Response failed = client.perform(server.url("/a"), false);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.headerStartingWith("ETag"), "");

  EXPECT_EQ(server.requestCount("HEAD"), 2);
  EXPECT_EQ(server.requestCount("GET"), 2);
}

TEST(NginxServerSupport, ServesFilesWithAnEtagThatFollowsTheModificationTime) {
  TemporaryTestDirectory root;
  writeFile(root / "agent.zip", "nginx agent archive\n");
  auto server = ServerProcess::nginx(root.path());
  Client client;

  const Response first = client.perform(server.url("/agent.zip"), true);
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  const std::string etag = first.headerStartingWith("ETag: \"");
  ASSERT_FALSE(etag.empty());

  const auto path = root / "agent.zip";
  // nginx derives the tag from modification time and size. The size stays the same here, so only
  // the one-hour shift can change it.
  std::filesystem::last_write_time(path,
                                   std::filesystem::last_write_time(path) + std::chrono::hours(1));
  const Response touched = client.perform(server.url("/agent.zip"), true);
  EXPECT_NE(touched.headerStartingWith("ETag: \""), etag);

  const Response get = client.perform(server.url("/agent.zip"), false);
  EXPECT_EQ(get.body, "nginx agent archive\n");
  EXPECT_EQ(client.perform(server.url("/missing.zip"), false).status, 404);

  // The 404 request is counted as well, making two GETs.
  EXPECT_EQ(server.requestCount("HEAD"), 2);
  EXPECT_EQ(server.requestCount("GET"), 2);
}

TEST(TlsServerSupport, VerifyAgainstTheTestCa) {
  TestCa ca;
  TemporaryTestDirectory root;
  writeFile(root / "agent.zip", "tls agent archive\n");
  // A libcurl built without HTTP/2 falls back to HTTP/1.1, so the expected version depends on the
  // build.
  const bool curlHasHttp2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;

  struct Case {
    const char* name;
    ServerProcess server;
    std::string expectedBody;
    long expectedVersion;
  };
  // All three servers run at once and are destroyed before root and ca, whose files they use.
  Case cases[] = {
      {"scripted", ServerProcess::scripted("{}", &ca), "scripted agent archive\n",
       CURL_HTTP_VERSION_1_1},
      {"nginx", ServerProcess::nginx(root.path(), &ca), "tls agent archive\n",
       CURL_HTTP_VERSION_1_1},
      {"nginx http2", ServerProcess::nginx(root.path(), &ca, true), "tls agent archive\n",
       curlHasHttp2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.server.url("/").rfind("https://127.0.0.1:", 0), 0u);
    // A new Client per request prevents a connection verified with the test CA from being reused
    // by the check without it.
    const Response verified = Client(&ca).perform(c.server.url("/agent.zip"), false);
    ASSERT_EQ(verified.code, CURLE_OK) << curl_easy_strerror(verified.code);
    EXPECT_EQ(verified.body, c.expectedBody);
    EXPECT_EQ(verified.httpVersion, c.expectedVersion);
    // Without the test CA the system store must reject the certificate.
    EXPECT_EQ(Client().perform(c.server.url("/agent.zip"), false).code, CURLE_PEER_FAILED_VERIFICATION);
  }
}

}  // namespace
}  // namespace testsupport
