/*
 * Checks the decisions behind the transfer options, without a curl handle or a network: the stall
 * time, the scheme of a URL, and the choice of trust store. The stall and trust cases steer the
 * code through environment variables, and the trust cases also build real files, directories and
 * links in a temporary directory. Most inputs stand in tables whose rows carry the expected
 * result, so a new case is usually a new row.
 */
#include "download/transfer_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace download {
namespace {

// One row of the stall table. `name` becomes the last part of the test's name, so it must be
// unique and hold only letters and digits.
struct StallCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
  long seconds;
};

class StallSecondsTest : public ::testing::TestWithParam<StallCase> {};

// A value the program cannot use must not turn the stall guard off or make
// it fire at once; the default stands in.
TEST_P(StallSecondsTest, UsesAPositiveWholeNumberOrTheDefault) {
  const StallCase& row = GetParam();
  testsupport::ScopedEnvironment environment;
  environment.assign("VX_DOWNLOAD_STALL_TIMEOUT", row.value);
  EXPECT_EQ(stallSeconds(), row.seconds);
}

// The fallback rows fail at different points: "" counts as unset, "abc" and " 5" do not begin with
// a number, "5s", "5 " and "1.5" leave text unread, "0" and "-3" are below 1, and the long one
// does not fit a long. The 60 is written out, so a new default must be entered here too.
INSTANTIATE_TEST_SUITE_P(
    Values, StallSecondsTest,
    ::testing::Values(StallCase{"Unset", std::nullopt, 60},
                      StallCase{"Empty", "", 60},
                      StallCase{"One", "1", 1},
                      StallCase{"Several", "45", 45},
                      StallCase{"Zero", "0", 60},
                      StallCase{"Negative", "-3", 60},
                      StallCase{"Letters", "abc", 60},
                      StallCase{"TrailingLetters", "5s", 60},
                      StallCase{"TrailingBlank", "5 ", 60},
                      StallCase{"LeadingBlank", " 5", 60},
                      StallCase{"Fraction", "1.5", 60},
                      StallCase{"Overflow", "99999999999999999999999", 60}),
    [](const ::testing::TestParamInfo<StallCase>& test) { return test.param.name; });

TEST(UrlScheme, IsWhatLibcurlItselfReads) {
  struct Case {
    const char* url;
    const char* scheme;
  } cases[] = {
      {"https://example.com/agent.zip", "https"},
      {"HTTPS://example.com/agent.zip", "https"},
      // One slash: libcurl still reads https, and so must the policy.
      {"https:/example.com/agent.zip", "https"},
      {"http://example.com/agent.zip", "http"},
      {"example.com/agent.zip", "http"},
      {"ftp.example.com/agent.zip", "ftp"},
      {"file:///etc/hostname", "file"},
      {"", ""},
      {"http://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(urlScheme(c.url), c.scheme) << c.url;
}

// nullopt removes a variable and "" sets it to nothing; the tests need both, as the two must lead
// to the same result.
struct TrustVariables {
  std::optional<std::string> curlCaBundle, sslCertFile, sslCertDir;
};

class FindTrustStoreTest : public ::testing::Test {
 protected:
  // Assigns all three each time, so that no row inherits a value from the row before or from the
  // machine running the test.
  void set(const TrustVariables& variables) {
    environment_.assign("CURL_CA_BUNDLE", variables.curlCaBundle);
    environment_.assign("SSL_CERT_FILE", variables.sslCertFile);
    environment_.assign("SSL_CERT_DIR", variables.sslCertDir);
  }

  testsupport::ScopedEnvironment environment_;
  testsupport::TemporaryTestDirectory root_;
};

TEST_F(FindTrustStoreTest, TheVariablesWinAndEmptyCountsAsUnset) {
  const std::vector<std::string> usual = {(root_ / "usual.pem").string()};
  // An empty file will do: the search looks at the kind of file, not at its contents.
  testsupport::writeFile(usual[0], "");
  const std::string usualDirectory = root_.path().string();
  // The advice names the variable that would take effect.
  struct Case {
    const char* name;
    TrustVariables variables;
    TrustStore expected;
    const char* adviceVariable;
  } cases[] = {
      {"CurlCaBundleWinsOverSslCertFile", {"/a.pem", "/b.pem", std::nullopt}, {"/a.pem", ""},
       "CURL_CA_BUNDLE"},
      {"SslCertFileAlone", {std::nullopt, "/b.pem", std::nullopt}, {"/b.pem", ""},
       "SSL_CERT_FILE"},
      {"EmptyCurlCaBundleLeavesSslCertFile", {"", "/b.pem", std::nullopt}, {"/b.pem", ""},
       "SSL_CERT_FILE"},
      {"EmptyDirectoryBesideABundle", {"/a.pem", std::nullopt, ""}, {"/a.pem", ""},
       "CURL_CA_BUNDLE"},
      {"SslCertDirAlone", {std::nullopt, std::nullopt, "/certs"}, {"", "/certs"},
       "SSL_CERT_FILE"},
      {"FileAndDirectory", {std::nullopt, "/b.pem", "/certs"}, {"/b.pem", "/certs"},
       "SSL_CERT_FILE"},
      {"NoneSet", {std::nullopt, std::nullopt, std::nullopt}, {usual[0], usualDirectory},
       "SSL_CERT_FILE"},
      {"AllEmpty", {"", "", ""}, {usual[0], usualDirectory}, "SSL_CERT_FILE"},
  };
  for (const Case& c : cases) {
    set(c.variables);
    // The usual file and directory exist for every row, so a result without them shows that a
    // variable kept the search from running.
    TrustStore store = findTrustStore(usual, usualDirectory);
    EXPECT_EQ(store.bundleFile, c.expected.bundleFile) << c.name;
    EXPECT_EQ(store.certificateDirectory, c.expected.certificateDirectory) << c.name;
    EXPECT_EQ(bundleVariable(), c.adviceVariable) << c.name;
  }
}

TEST_F(FindTrustStoreTest, TakesTheFirstRegularFileOfTheUsualPlaces) {
  set({});
  std::filesystem::create_directory(root_ / "directory.pem");
  // target.pem is never created, which leaves this link dangling.
  ASSERT_EQ(symlink((root_ / "target.pem").c_str(), (root_ / "dangling.pem").c_str()), 0);
  testsupport::writeFile(root_ / "second.pem", "");
  testsupport::writeFile(root_ / "third.pem", "");
  ASSERT_EQ(symlink((root_ / "third.pem").c_str(), (root_ / "link.pem").c_str()), 0);
  const auto place = [&](const char* name) { return (root_ / name).string(); };

  // The first three places fail as missing, as a directory and as a dangling link. second.pem ends
  // the search, so third.pem is not reached although it would serve.
  EXPECT_EQ(findTrustStore({place("missing.pem"), place("directory.pem"),
                            place("dangling.pem"), place("second.pem"), place("third.pem")},
                           place("missing"))
                .bundleFile,
            place("second.pem"));
  // A link to a file serves, as the distributions' own links do.
  EXPECT_EQ(findTrustStore({place("link.pem"), place("second.pem")}, place("x")).bundleFile,
            place("link.pem"));
  TrustStore none = findTrustStore({place("missing.pem")}, place("second.pem"));
  EXPECT_EQ(none.bundleFile, "");
  EXPECT_EQ(none.certificateDirectory, "") << "a file is no certificate directory";
}

}  // namespace
}  // namespace download
