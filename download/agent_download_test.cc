#include "download/agent_download.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "download/download_test_fixture.h"
#include "download/small_file_download.h"
#include "download/transfer_settings.h"
#include "env/interruption.h"

namespace download {
namespace {

using testsupport::ServerProcess;
using Messages = std::vector<std::string>;
using namespace std::chrono_literals;

// nginx derives its ETag from the file: hex modification time, hex size.
std::string nginxETagLine(const std::filesystem::path& file, const char* name = "ETag") {
  struct stat status {};
  EXPECT_EQ(stat(file.c_str(), &status), 0);
  char line[96];
  (void)std::snprintf(line, sizeof line, "%s: \"%llx-%llx\"\r", name,
                static_cast<unsigned long long>(status.st_mtime),
                static_cast<unsigned long long>(status.st_size));
  return line;
}

// A loopback port nobody listens on: bound, then given up.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

class AgentDownloadTest : public DownloadFixture {
 protected:
  // A scripted server whose body is `body_` from a file, so the archive can
  // be compared byte for byte.
  ServerProcess scriptedServer(const std::string& extraJson = "",
                               const testsupport::TestCa* tls = nullptr) {
    const auto bodyFile = work_ / "served-body.bin";
    testsupport::writeFile(bodyFile, body_);
    std::string json = "{\"body_file\": " + jsonString(bodyFile.string());
    if (!extraJson.empty()) json += ", " + extraJson;
    return ServerProcess::scripted(json + "}", tls);
  }

  const std::string body_ = binaryArchiveBytes(size_t{96} * 1024);
};

// ---------------------------------------------------------------------------
// An ordinary web server

TEST_F(AgentDownloadTest, NginxProbesAndDownloadsAndSaysWhatArrived) {
  testsupport::TemporaryTestDirectory root{"vx-dl-www"};
  const auto served = root / "agent.zip";
  testsupport::writeFile(served, body_);
  ServerProcess server = ServerProcess::nginx(root.path());

  ASSERT_TRUE(download(server.url("/agent.zip")));
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(server.requestCount("HEAD"), 1);
  EXPECT_EQ(server.requestCount("GET"), 1);
  EXPECT_EQ(archiveContent(), body_);
  EXPECT_EQ(probe_.status, 200);
  EXPECT_EQ(probe_.validateString, nginxETagLine(served));
  EXPECT_EQ(received_.validateString, nginxETagLine(served));
  EXPECT_EQ(received_.bytes, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(received_.path, archive_);
}

// A run whose agent turns out current stops after the probe: the archive
// file is there, empty, and nothing else was asked for.
TEST_F(AgentDownloadTest, AProbeAloneLeavesTheArchiveEmpty) {
  ServerProcess server = scriptedServer();
  testsupport::writeFile(archive_, "left over from an earlier run");
  {
    AgentDownload transfer(testsupport::captureMessage);
    ASSERT_TRUE(transfer.start(server.url("/agent.zip"), archive_).ok());
    ASSERT_TRUE(transfer.probe({}, &probe_).ok());
  }
  EXPECT_EQ(probe_.validateString, "ETag: \"v1\"\r");
  EXPECT_EQ(archiveContent(), "");
  EXPECT_EQ(requestCounts(server).head, 1);
  EXPECT_EQ(requestCounts(server).get, 0);
  EXPECT_EQ(messages(), Messages{});
}

// ---------------------------------------------------------------------------
// Error statuses

enum class Request { kProbe, kDownload };

struct StatusCase {
  Request failing;
  int status;
  std::string reason;  // empty: none is shown
};

// Each status from 400 on fails the request (an error page is no archive)
// with a line naming the status and the URL before the documented one,
// which for 404 is its own.
TEST_F(AgentDownloadTest, AnErrorStatusFailsTheRequest) {
  ServerProcess server = scriptedServer();
  const StatusCase cases[] = {
      {Request::kProbe, 404, "Not Found"},
      {Request::kProbe, 400, "Bad Request"},
      {Request::kProbe, 401, "Unauthorized"},
      {Request::kProbe, 500, "Internal Server Error"},
      {Request::kProbe, 599, ""},
      {Request::kDownload, 404, "Not Found"},
      {Request::kDownload, 403, "Forbidden"},
      {Request::kDownload, 500, "Internal Server Error"},
      {Request::kDownload, 503, "Service Unavailable"},
  };
  const std::string url = server.url("/agent.zip");
  for (const StatusCase& row : cases) {
    const bool probe = row.failing == Request::kProbe;
    SCOPED_TRACE(std::string(probe ? "probe " : "download ") + std::to_string(row.status));
    server.setConfig("{\"head_status\": " + std::to_string(probe ? row.status : 200) +
                     ", \"get_status\": " + std::to_string(probe ? 200 : row.status) + "}");
    const RequestCounts before = requestCounts(server);

    EXPECT_FALSE(download(url));
    const Messages expected =
        row.status == 404
            ? Messages{base::notFoundMessage("The install agent", url),
                       base::serverNotReachedMessage()}
            : Messages{base::httpStatusMessage(url, row.status, row.reason),
                       base::httpErrorMessage(row.status)};
    EXPECT_EQ(messages(), expected);
    const RequestCounts after = requestCounts(server);
    EXPECT_EQ(after.head - before.head, 1);
    EXPECT_EQ(after.get - before.get, probe ? 0 : 1);
    EXPECT_EQ(archiveContent(), "") << "an error page is not kept";
  }
}

// The URL shown is the one that failed, after redirects, and carries no
// password.
TEST_F(AgentDownloadTest, AnErrorStatusNamesTheUrlThatFailed) {
  ServerProcess target = scriptedServer("\"head_status\": 404");
  ServerProcess redirecting = scriptedServer(
      "\"redirect\": {\"location\": " + jsonString(target.url("/moved.zip")) + "}");
  const std::string withPassword = "http://ann:secret@" + redirecting.url("/agent.zip").substr(7);
  EXPECT_FALSE(download(withPassword));
  EXPECT_EQ(messages(), (Messages{base::notFoundMessage("The install agent",
                                                        target.url("/moved.zip")),
                                  base::serverNotReachedMessage()}));
}

// ---------------------------------------------------------------------------
// The ETag line

struct ETagCase {
  const char* name;
  std::vector<std::string> lines;
  std::string lineEnd;
  std::string captured;  // empty: nothing captured
  bool tooLong = false;
};

// Which lines are taken, and up to which length, is the capture's own test;
// here: libcurl hands every header line over as it came, and the line
// captured is what the probe and the download say arrived.
TEST_F(AgentDownloadTest, TheETagLineIsTakenAsItCame) {
  ServerProcess server = scriptedServer();
  const std::string crlf = "\r\n";
  // 1025 bytes with CR LF: one more than the longest line the capture takes.
  const std::string overlong = "ETag: \"" + std::string(1015, 'z') + "\"";
  const std::string digest = "ETag: \"" + std::string(64, 'f') + "\"";
  const ETagCase cases[] = {
      {"CrLf", {"ETag: \"v1\""}, crlf, "ETag: \"v1\"\r"},
      {"Lf", {"ETag: \"v1\""}, "\n", "ETag: \"v1\""},
      {"LastOfSeveralWins", {"ETag: \"first\"", "ETag: \"second\""}, crlf, "ETag: \"second\"\r"},
      {"NoETag", {}, crlf, ""},
      {"QuotedSha256", {digest}, crlf, digest + "\r"},
      {"TooLong", {overlong}, crlf, "", true},
      // One line per response however often it comes.
      {"TooLongRepeated", {overlong, overlong, overlong}, crlf, "", true},
  };
  for (const ETagCase& row : cases) {
    SCOPED_TRACE(row.name);
    server.setConfig("{\"etag_lines\": " + jsonStringArray(row.lines) +
                     ", \"line_end\": " + jsonString(row.lineEnd) + "}");
    EXPECT_TRUE(download(server.url("/agent.zip")));
    // Once per response that carries the line: the probe's and the
    // download's.
    const std::string tooLong = base::kHeaderTooLongMessage;
    EXPECT_EQ(messages(), (row.tooLong ? Messages(2, tooLong) : Messages{}));
    EXPECT_EQ(probe_.validateString, row.captured);
    EXPECT_EQ(received_.validateString, row.captured);
  }
}

// ---------------------------------------------------------------------------
// A server that refuses HEAD

// Application servers and storage front ends answer HEAD with 405 or 501,
// a presigned URL (whose signature covers the method) with 403; each of
// them answers a GET. That GET asks for the agent only when it is not the
// cached one, and brings it along when it is not.
TEST_F(AgentDownloadTest, AServerThatRefusesHeadIsAskedWithAConditionalGet) {
  ServerProcess server = scriptedServer();
  const std::string url = server.url("/agent.zip");
  const std::string cached = "ETag: \"v1\"\r";
  const std::string changed = "ETag: \"v2\"\r";
  struct Case {
    const char* name;
    std::string config;
    ProbeHints hints;
    int heads;
    std::string getStatus;      // as the server logged it
    std::string ifNoneMatch;    // as the GET sent it; "-": none
    std::string validateString; // what the probe says the server has
    bool body;                  // the archive holds the agent
  };
  for (const char* refusal : {"405", "501", "403"}) {
    const std::string refused = std::string("{\"head_status\": ") + refusal;
    const Case cases[] = {
        {"NothingCached", refused + "}", {}, 1, "200", "-", cached, true},
        {"Unchanged", refused + "}", {cached}, 1, "304", "\"v1\"", cached, false},
        // Refused before: no HEAD at all.
        {"UnchangedRefusedBefore", refused + "}", {cached, true}, 0, "304", "\"v1\"", cached,
         false},
        {"Changed", refused + R"(, "etag_lines": ["ETag: \"v2\""]})", {cached}, 1, "200",
         "\"v1\"", changed, true},
        // A server that ignores the condition but sends the cached tag: the
        // body is not read.
        {"ConditionIgnored", refused + R"(, "honour_if_none_match": false})", {cached}, 1, "200",
         "\"v1\"", cached, false},
    };
    for (const Case& row : cases) {
      SCOPED_TRACE(std::string(refusal) + " " + row.name);
      server.setConfig(R"({"etag_lines": ["ETag: \"v1\""], "honour_if_none_match": true})");
      server.setConfig(row.config);
      const size_t before = requestRecords(server).size();

      ASSERT_TRUE(download(url, "", row.hints));
      EXPECT_EQ(messages(), Messages{});
      EXPECT_TRUE(probe_.byGet);
      EXPECT_EQ(probe_.validateString, row.validateString);
      std::vector<std::string> sent;
      const std::vector<RequestRecord> records = requestRecords(server);
      for (size_t i = before; i < records.size(); ++i) {
        RequestRecord record = records[i];
        sent.push_back(record["method"] + " " + record["if_none_match"]);
      }
      std::vector<std::string> expected(static_cast<size_t>(row.heads), "HEAD -");
      expected.push_back("GET " + row.ifNoneMatch);
      if (!row.body) expected.push_back("GET -");  // the fetch after it
      EXPECT_EQ(sent, expected) << "a new agent comes with the probe's GET, not another";
      EXPECT_EQ(server.accessLog()[before + static_cast<size_t>(row.heads)],
                "GET /agent.zip " + row.getStatus);
      if (row.body) {
        EXPECT_EQ(received_.validateString, row.validateString);
      }
    }
  }
}

// When the GET fails too, its own status is what the user reads.
TEST_F(AgentDownloadTest, AGetThatFailsAfterARefusedHeadIsReportedAsItself) {
  ServerProcess server = scriptedServer(R"("head_status": 405, "get_status": 403)");
  const std::string url = server.url("/agent.zip?X-Amz-Signature=s3cret");
  EXPECT_FALSE(download(url));
  EXPECT_EQ(messages(), (Messages{base::httpStatusMessage(url, 403, "Forbidden"),
                                  base::httpErrorMessage(403)}));
  EXPECT_EQ(server.accessLog(),
            (std::vector<std::string>{"HEAD /agent.zip 405", "GET /agent.zip 403"}));
  EXPECT_EQ(archiveContent(), "");
}

// ---------------------------------------------------------------------------
// What every request carries

// Caches on the way revalidate every request with the origin (a cached
// older agent, tag or signature would hide a new one or roll it back);
// every request names the program; only the GET that stands in for a
// refused HEAD is conditional on the cached tag.
TEST_F(AgentDownloadTest, EveryRequestAsksCachesToRevalidateAndNamesTheProgram) {
  ServerProcess server = scriptedServer();
  const std::string url = server.url("/agent.zip");
  const std::string cached = "ETag: \"v0\"\r";
  const auto sent = [&](const ProbeHints& hints) {
    const size_t before = requestRecords(server).size();
    EXPECT_TRUE(download(url, "", hints));
    std::vector<std::string> lines;
    const std::vector<RequestRecord> records = requestRecords(server);
    for (size_t i = before; i < records.size(); ++i) {
      RequestRecord record = records[i];
      lines.push_back(record["method"] + " | " + record["user_agent"] + " | " +
                      record["cache_control"] + " | " + record["pragma"] + " | " +
                      record["if_none_match"]);
    }
    return lines;
  };
  const std::string agent = "bootstrap-installer/" VX_PROJECT_VERSION " (Q7734c; hostx64)";
  const std::string plain = agent + " | no-cache | no-cache | -";
  EXPECT_EQ(sent({}), (std::vector<std::string>{"HEAD | " + plain, "GET | " + plain}));
  // A cached tag makes no HEAD conditional, nor a GET after an answered HEAD.
  EXPECT_EQ(sent({cached}), (std::vector<std::string>{"HEAD | " + plain, "GET | " + plain}));
  server.setConfig(R"({"head_status": 405})");
  EXPECT_EQ(sent({cached}),
            (std::vector<std::string>{"HEAD | " + plain,
                                      "GET | " + agent + " | no-cache | no-cache | \"v0\""}));
  // The signature, fetched whole.
  const size_t before = requestRecords(server).size();
  std::string text;
  EXPECT_TRUE(downloadSmallFile(url, 1 << 20, "The signature", &text, testsupport::captureMessage)
                  .ok());
  std::vector<RequestRecord> records = requestRecords(server);
  ASSERT_EQ(records.size(), before + 1);
  RequestRecord& small = records.back();
  EXPECT_EQ(small["method"] + " | " + small["user_agent"] + " | " + small["cache_control"] +
                " | " + small["pragma"] + " | " + small["if_none_match"],
            "GET | " + plain);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(AgentDownloadTest, RedirectsAreFollowedWithinHttpAndNeverOutOfHttps) {
  const testsupport::TestCa& ca = sharedTestCa();
  environment_.set("CURL_CA_BUNDLE", ca.caFile().string());
  ServerProcess plain = scriptedServer();
  ServerProcess target = scriptedServer(R"("etag_lines": ["ETag: \"target\""])");
  ServerProcess secure = scriptedServer(R"("etag_lines": ["ETag: \"secure\""])", &ca);
  const auto redirectTo = [](const std::string& location) {
    return "{\"redirect\": {\"status\": 302, \"location\": " + jsonString(location) + "}}";
  };
  const auto refused = [&](const char* name, const ServerProcess& from,
                           const std::string& url, CURLcode code, int probes,
                           const std::string& cause) {
    SCOPED_TRACE(name);
    const RequestCounts fromBefore = requestCounts(from);
    const RequestCounts targetBefore = requestCounts(target);
    EXPECT_FALSE(download(url));
    EXPECT_EQ(messages(), (Messages{cause, transferFailedMessage(code)}));
    EXPECT_EQ(requestCounts(from).head - fromBefore.head, probes);
    EXPECT_EQ(requestCounts(from).get, fromBefore.get);
    EXPECT_EQ(requestCounts(target).head, targetBefore.head);
    EXPECT_EQ(requestCounts(target).get, targetBefore.get);
  };

  {
    SCOPED_TRACE("http to http");
    plain.setConfig(redirectTo(target.url("/agent.zip")));
    EXPECT_TRUE(download(plain.url("/start")));
    EXPECT_EQ(messages(), Messages{});
    EXPECT_EQ(plain.requestCount("HEAD"), 1);
    EXPECT_EQ(plain.requestCount("GET"), 1);
    EXPECT_EQ(target.requestCount("HEAD"), 1);
    EXPECT_EQ(target.requestCount("GET"), 1);
    EXPECT_EQ(archiveContent(), body_);
    EXPECT_EQ(received_.validateString, "ETag: \"target\"\r");
  }
  {
    SCOPED_TRACE("http to https");
    plain.setConfig(redirectTo(secure.url("/agent.zip")));
    EXPECT_TRUE(download(plain.url("/start")));
    EXPECT_EQ(messages(), Messages{});
    EXPECT_EQ(secure.requestCount("HEAD"), 1);
    EXPECT_EQ(secure.requestCount("GET"), 1);
    EXPECT_EQ(archiveContent(), body_);
    EXPECT_EQ(received_.validateString, "ETag: \"secure\"\r");
  }

  // The agent that an https URL names is run; plain http on the way would
  // let anyone on the path swap it.
  secure.setConfig(redirectTo(target.url("/agent.zip")));
  const std::string toPlain = base::redirectRefusedMessage(target.url("/agent.zip"));
  refused("https to http", secure, secure.url("/start"), CURLE_UNSUPPORTED_PROTOCOL, 1, toPlain);
  refused("HTTPS in capitals to http", secure, "HTTPS" + secure.url("/start").substr(5),
          CURLE_UNSUPPORTED_PROTOCOL, 1, toPlain);
  // libcurl reads one slash after the scheme as https too.
  refused("https with one slash to http", secure, "https:/" + secure.url("/start").substr(8),
          CURLE_UNSUPPORTED_PROTOCOL, 1, toPlain);
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closedPort()) + "/agent.zip";
  plain.setConfig(redirectTo(ftp));
  refused("http to ftp", plain, plain.url("/start"), CURLE_UNSUPPORTED_PROTOCOL, 1,
          base::redirectRefusedMessage(ftp));
  // One probe and twenty followed hops.
  plain.setConfig(redirectTo(plain.url("/again")));
  refused("endless", plain, plain.url("/start"), CURLE_TOO_MANY_REDIRECTS, 21,
          base::endlessRedirectsMessage(plain.url("/again"), kMaximumRedirects));
}

// ---------------------------------------------------------------------------
// A body that never completes

TEST_F(AgentDownloadTest, AnIncompleteBodyFails) {
  environment_.set("VX_DOWNLOAD_STALL_TIMEOUT", "1");
  ServerProcess server = scriptedServer();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* name;
    std::string config;
    CURLcode code;
    std::string cause;  // empty: the library's text says it
  } cases[] = {
      {"Stalls", R"({"stall_after": 1000, "drop_after": null})", CURLE_OPERATION_TIMEDOUT,
       base::tooSlowMessage(host, 1)},
      {"Dropped", R"({"stall_after": null, "drop_after": 1000})", CURLE_PARTIAL_FILE, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server.setConfig(row.config);
    const RequestCounts before = requestCounts(server);

    EXPECT_FALSE(download(server.url("/agent.zip")));
    Messages expected{transferFailedMessage(row.code)};
    if (!row.cause.empty()) expected.insert(expected.begin(), row.cause);
    EXPECT_EQ(messages(), expected);
    const RequestCounts after = requestCounts(server);
    EXPECT_EQ(after.head - before.head, 1);
    EXPECT_EQ(after.get - before.get, 1);
    EXPECT_EQ(archiveContent(), body_.substr(0, 1000));
  }
}

// ---------------------------------------------------------------------------
// No server to talk to

TEST_F(AgentDownloadTest, TransferFailuresReportTheLibraryText) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closedPort()) + "/agent.zip";
  const struct {
    const char* name;
    std::string url;
    CURLcode code;
    std::string cause;  // empty: the library's text says it
  } cases[] = {
      {"ConnectionRefused", "http://" + closed + "/agent.zip", CURLE_COULDNT_CONNECT,
       base::connectionRefusedMessage(closed)},
      {"EmptyUrl", "", bareTransferResult(""), base::unusableUrlMessage(kAgentSubject, "", false)},
      // Nothing but http and https is fetched, whatever the library knows.
      {"Ftp", ftp, CURLE_UNSUPPORTED_PROTOCOL, base::unusableUrlMessage(kAgentSubject, ftp, false)},
      {"File", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL,
       base::unusableUrlMessage(kAgentSubject, "file:///etc/hostname", false)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.code, CURLE_OK);
    EXPECT_FALSE(download(row.url));
    Messages expected{transferFailedMessage(row.code)};
    if (!row.cause.empty()) expected.insert(expected.begin(), row.cause);
    EXPECT_EQ(messages(), expected);
  }
}

// ---------------------------------------------------------------------------
// Failures before any request

TEST_F(AgentDownloadTest, SetupFailuresAreReportedBeforeAnyRequest) {
  ServerProcess server = scriptedServer();
  const std::string badArgument = curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
  // libcurl refuses option strings beyond 8,000,000 bytes.
  const std::string oversized(8000001, 'a');
  {
    SCOPED_TRACE("archive in a missing directory");
    EXPECT_FALSE(
        download(server.url("/agent.zip"), (work_ / "missing" / "InstallAgent.zip").string()));
    EXPECT_EQ(messages(), Messages{base::cannotCreateArchiveMessage(ENOENT)});
  }
  {
    SCOPED_TRACE("URL too long for the library");
    EXPECT_FALSE(download(server.url("/") + oversized));
    EXPECT_EQ(messages(), Messages{base::cannotInitializeInstallerMessage(badArgument)});
  }
  {
    SCOPED_TRACE("CA bundle name too long for the library");
    testsupport::ScopedEnvironment environment;
    environment.set("CURL_CA_BUNDLE", oversized);
    EXPECT_FALSE(download(server.url("/agent.zip")));
    EXPECT_EQ(messages(), Messages{base::cannotInitializeDownloadMessage(badArgument)});
  }
  EXPECT_EQ(server.requestCount("HEAD"), 0);
  EXPECT_EQ(server.requestCount("GET"), 0);
}

// ---------------------------------------------------------------------------
// HTTPS

// A directory that OpenSSL finds the CA in by subject hash; empty when the
// openssl tool is not there to compute the hash.
std::filesystem::path hashedCertificateDirectory(const testsupport::TestCa& ca,
                                                 const std::filesystem::path& directory) {
  const std::string command =
      "openssl x509 -hash -noout -in '" + ca.caFile().string() + "' 2>/dev/null";
  // NOLINTNEXTLINE(cert-env33-c): a fixed command; its one path is the test's own, quoted.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char hash[64] = {};
  const bool read = std::fgets(hash, sizeof hash, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return {};
  std::string name(hash);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(ca.caFile(), directory / (name + ".0"));
  return directory;
}

// A CA that signed nothing the servers use, under a subject of its own: a
// namesake would hide the test CA from the lookup in a directory. Empty
// when the openssl tool is not there to make it.
std::filesystem::path unrelatedCaFile(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
      (directory / "ca.key").string() + "' -out '" + (directory / "ca.pem").string() +
      "' -days 2 -subj '/CN=VX Unrelated Test CA' >/dev/null 2>&1 </dev/null";
  // NOLINTNEXTLINE(cert-env33-c): a fixed command; its paths are the test's own, quoted.
  if (std::system(command.c_str()) != 0) return {};
  return directory / "ca.pem";
}

struct TrustCase {
  const char* name;
  std::optional<std::string> sslCertFile;
  std::optional<std::string> sslCertDir;
  bool trusted;
};

// Which store the variables select is the settings' own test; here the
// store found reaches the TLS handshake, bundle file and directory alike,
// and without a store that holds the CA no request is sent.
TEST_F(AgentDownloadTest, HttpsTrustsTheStoreFoundAndNothingElse) {
  const testsupport::TestCa& ca = sharedTestCa();
  ServerProcess server = scriptedServer("", &ca);
  const std::string caFile = ca.caFile().string();
  const std::string certDir = hashedCertificateDirectory(ca, work_ / "certs").string();
  const std::string unrelatedCa = unrelatedCaFile(work_ / "unrelated").string();
  const TrustCase cases[] = {
      {"BundleFile", caFile, std::nullopt, true},
      {"Directory", std::nullopt, certDir, true},
      {"UnrelatedBundleBesideATrustingDirectory", unrelatedCa, certDir, true},
      // The machine's own store, which does not know the test CA.
      {"NoVariable", std::nullopt, std::nullopt, false},
  };
  for (const TrustCase& row : cases) {
    SCOPED_TRACE(row.name);
    if ((row.sslCertFile && row.sslCertFile->empty()) ||
        (row.sslCertDir && row.sslCertDir->empty())) {
      ADD_FAILURE() << "the openssl tool is needed to make this row's trust store";
      continue;
    }
    testsupport::ScopedEnvironment environment;
    environment.assign("SSL_CERT_FILE", row.sslCertFile);
    environment.assign("SSL_CERT_DIR", row.sslCertDir);
    const RequestCounts before = requestCounts(server);

    const bool result = download(server.url("/agent.zip"));
    const RequestCounts after = requestCounts(server);
    if (row.trusted) {
      EXPECT_TRUE(result);
      EXPECT_EQ(messages(), Messages{});
      EXPECT_EQ(after.head - before.head, 1);
      EXPECT_EQ(after.get - before.get, 1);
      EXPECT_EQ(archiveContent(), body_);
      EXPECT_EQ(received_.validateString, "ETag: \"v1\"\r");
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(messages(),
                (Messages{base::untrustedCertificateMessage(
                              "127.0.0.1:" + std::to_string(server.port()), trustStoreInWords(),
                              bundleVariable()),
                          transferFailedMessage(CURLE_PEER_FAILED_VERIFICATION)}));
      EXPECT_EQ(after.head, before.head) << "no request over an unverified connection";
      EXPECT_EQ(after.get, before.get);
    }
  }
}

TEST_F(AgentDownloadTest, NginxOverHttp2GivesTheLowerCaseLine) {
  const testsupport::TestCa& ca = sharedTestCa();
  environment_.set("CURL_CA_BUNDLE", ca.caFile().string());
  testsupport::TemporaryTestDirectory root{"vx-dl-www"};
  const auto served = root / "agent.zip";
  testsupport::writeFile(served, body_);
  ServerProcess server = ServerProcess::nginx(root.path(), &ca, true);

  ASSERT_TRUE(download(server.url("/agent.zip")));
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(server.requestCount("HEAD"), 1);
  EXPECT_EQ(server.requestCount("GET"), 1);
  EXPECT_EQ(archiveContent(), body_);
  // HTTP/2 carries header names in lower case; libcurl hands the line over
  // as "name: value" with CR LF.
  EXPECT_EQ(probe_.validateString, nginxETagLine(served, "etag"));
  EXPECT_EQ(received_.validateString, nginxETagLine(served, "etag"));
}

// ---------------------------------------------------------------------------
// Interruption

// In a child process, since it installs the program's signal handlers.
TEST_F(AgentDownloadTest, ASignalAbortsARunningTransfer) {
  // Long enough that only the signal can end the stalled body in time.
  environment_.set("VX_DOWNLOAD_STALL_TIMEOUT", "30");
  ServerProcess server = scriptedServer(R"("stall_after": 100)");
  const std::string url = server.url("/agent.zip");
  (void)fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    env::installInterruptionHandlers();
    const bool result = download(url);
    const Messages reported = messages();
    int code = 0;
    if (result) code |= 1;
    // The run is ending by the user's wish; no network error is blamed.
    if (!reported.empty()) code |= 2;
    if (env::interruptionSignal() != SIGTERM) code |= 4;
    if (code != 0) {
      for (const auto& message : reported)
        (void)std::fprintf(stderr, "child reported: %s\n", message.c_str());
      (void)std::fflush(stderr);
    }
    _exit(code);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.requestCount("GET") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const bool transferStarted = server.requestCount("GET") == 1;
  kill(child, SIGTERM);
  int status = 0;
  pid_t done = 0;
  const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < stopDeadline)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the transfer went on after the signal";
  }
  EXPECT_TRUE(transferStarted);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bit 1: returned true, bit 2: other messages, bit 4: signal not recorded";
}

}  // namespace
}  // namespace download
