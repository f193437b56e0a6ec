/*
 * Tests command-line parsing, the URL check and the warnings about a set of options. Each parsing
 * case hands a list of arguments to parseCommandLine and looks at the CommandLine it fills or at
 * the message of the Status it returns. checkUrl and packingWarnings are called directly, without
 * a command line. Messages are compared word for word, or by their opening words for warnings, so
 * rewording one in the program means changing it here too.
 */
#include "packer/pack_options.h"

#include <gtest/gtest.h>

namespace packer {
namespace {

Status parse(const std::vector<std::string>& args, CommandLine* commandLine) {
  return parseCommandLine(args, commandLine);
}

TEST(PackOptionsTest, ParsesEveryOptionInBothForms) {
  CommandLine line;
  Status status = parse({"--bundle", "b.zip", "--url=https://h/a?x=1&y=2",
                         "--output", "out", "--stub=s", "--agent-archive",
                         "agent.zip", "--level", "0"},
                        &line);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(line.showHelp);
  EXPECT_EQ(line.options.bundlePath, "b.zip");
  EXPECT_EQ(line.options.url, "https://h/a?x=1&y=2");
  EXPECT_EQ(line.options.outputPath, "out");
  EXPECT_EQ(line.options.stubPath, "s");
  EXPECT_EQ(line.options.agentArchivePath, "agent.zip");
  // Level 0 is a real choice and not the same as no level: an unset optional compares unequal to
  // 0, so this also shows that the value was stored.
  EXPECT_EQ(line.options.level, 0);
}

TEST(PackOptionsTest, OptionalOptionsStayUnset) {
  CommandLine line;
  ASSERT_TRUE(parse({"--output", "o", "--url", "https://h/a", "--bundle", "b"}, &line).ok());
  EXPECT_FALSE(line.options.stubPath.has_value());
  EXPECT_FALSE(line.options.agentArchivePath.has_value());
  // Packing picks its default compression policy only when no level is set, so an absent --level
  // has to stay absent and not turn into some number.
  EXPECT_FALSE(line.options.level.has_value());
}

TEST(PackOptionsTest, InspectTakesAFileInEitherForm) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--inspect", "installer"},
        std::vector<std::string>{"--inspect=installer"}}) {
    CommandLine line;
    // Succeeds although --bundle, --url and --output are all absent: --inspect lifts the demand
    // for them.
    ASSERT_TRUE(parse(args, &line).ok()) << args.front();
    EXPECT_EQ(line.inspectPath, "installer");
  }
}

TEST(PackOptionsTest, HelpWinsOverEverythingAfterIt) {
  for (const char* help : {"--help", "-h"}) {
    CommandLine line;
    // Two things here would fail without the help option: --url and --output are missing, and
    // --bogus is unknown. Neither may count once help is seen.
    ASSERT_TRUE(parse({"--bundle", "b", help, "--bogus"}, &line).ok());
    EXPECT_TRUE(line.showHelp);
  }
  EXPECT_NE(std::string(usageText()).find("--agent-archive"), std::string::npos);
  EXPECT_NE(std::string(usageText()).find("--agent-public-key"),
            std::string::npos);
}

struct BadLine {
  std::vector<std::string> args;
  std::string message;
};

TEST(PackOptionsTest, RejectsBadCommandLines) {
  const std::vector<std::string> good = {"--bundle", "b", "--url", "https://h/a",
                                         "--output", "o"};
  // Adds arguments to a copy of a complete command line, so that the addition is the only thing
  // wrong with it.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Some rows pin down which fault is named first: an empty --url alone also lacks --bundle, yet
  // the bad value is what gets reported. A following argument such as --url is not taken as the
  // value of --bundle, while -1 is taken as the value of --level and then refused as no digit.
  const BadLine cases[] = {
      {{}, "missing required option --bundle (see --help)"},
      {{"--bundle", "b", "--output", "o"},
       "missing required option --url (see --help)"},
      {{"--bundle", "b", "--url", "https://h/a"},
       "missing required option --output (see --help)"},
      {with({"--verbose"}), "unknown option '--verbose' (see --help)"},
      {with({"--levels=3"}), "unknown option '--levels' (see --help)"},
      {with({"-x"}), "unknown option '-x' (see --help)"},
      {with({"extra"}), "unexpected argument 'extra' (see --help)"},
      {{"--bundle"}, "option --bundle needs a value"},
      {{"--bundle", "--url", "https://h/a"}, "option --bundle needs a value"},
      {{"--bundle="}, "option --bundle needs a value"},
      {with({"--stub"}), "option --stub needs a value"},
      {with({"--output", "again"}), "option --output given more than once"},
      {with({"--url", "v"}), "option --url given more than once"},
      {with({"--level", "1", "--level", "2"}),
       "option --level given more than once"},
      {with({"--level", "10"}), "bad --level '10': expected a digit from 0 to 9"},
      {with({"--level", "-1"}), "bad --level '-1': expected a digit from 0 to 9"},
      {with({"--level=x"}), "bad --level 'x': expected a digit from 0 to 9"},
      {with({"--level="}), "option --level needs a value"},
      {{"--url", ""}, "bad --url '': the URL is empty"},
      {{"--url="}, "bad --url '': the URL is empty"},
      // Shown on one line, and without a password or query.
      {{"--url", "http://h/a\nb"}, "bad --url 'http://h/a\\nb': holds a line feed"},
      {{"--url", "http://h/a\r"},
       "bad --url 'http://h/a\\r': holds a carriage return"},
      {{"--url", "http://ann:pw@h/a b?sig=s3cret"},
       "bad --url 'http://h/a b?…': holds a blank or control character"},
      {{"--inspect"}, "option --inspect needs a value"},
      {{"--inspect", "i", "--bundle", "b"},
       "option --inspect takes a file and no other option (see --help)"},
      {{"--url", "https://h/a", "--inspect", "i"},
       "option --inspect takes a file and no other option (see --help)"},
      {{"--inspect", "i", "--inspect", "j"}, "option --inspect given more than once"},
  };
  for (const BadLine& bad : cases) {
    CommandLine line;
    Status status = parse(bad.args, &line);
    std::string joined;
    for (const std::string& arg : bad.args) joined += arg + " ";
    EXPECT_EQ(status.message(), bad.message) << joined;
  }
}

TEST(CheckUrlTest, OnlyAbsoluteHttpUrlsWithAHost) {
  // The scheme counts in either case, the path may be missing, and the colons inside [::1] belong
  // to the address, with the port only after the bracket.
  for (const char* url :
       {"https://downloads.example.com/agent/InstallAgent.zip", "http://h/a",
        "HTTPS://h", "https://user:secret@h:8443/a?x#y", "https://[::1]:8443/a",
        "http://127.0.0.1:8080/InstallAgent.zip"})
    EXPECT_TRUE(checkUrl(url).ok()) << url;

  const struct {
    const char* url;
    const char* fault;
  } refused[] = {
      // libcurl reads one slash as https too, but nobody means it.
      {"https:/h/a", "not an absolute http:// or https:// URL"},
      {"ftp://h/a", "not an absolute http:// or https:// URL"},
      {"file:///etc/passwd", "not an absolute http:// or https:// URL"},
      {"h/a", "not an absolute http:// or https:// URL"},
      {"httpx://h/a", "not an absolute http:// or https:// URL"},
      {"https://", "names no host"},
      {"https:///a", "names no host"},
      {"https://:8443/a", "names no host"},
      {"https://h/a b", "holds a blank or control character"},
  };
  for (const auto& row : refused) {
    Status status = checkUrl(row.url);
    EXPECT_EQ(status.message(), "bad --url '" + std::string(row.url) + "': " + row.fault);
  }
  // The user name stays off the line.
  EXPECT_EQ(checkUrl("https://user@/a").message(), "bad --url 'https:///a': names no host");
  // The control byte has to appear as the four visible characters \x01 and not raw.
  EXPECT_EQ(checkUrl("https://h/\x01").message(),
            "bad --url 'https://h/\\x01': holds a blank or control character");
}

TEST(PackingWarningsTest, PlainHttpWithoutAKeyIsWorthAWarning) {
  PackOptions options;
  options.url = "https://h/a";
  EXPECT_TRUE(packingWarnings(options).empty());
  options.url = "HTTP://h/a";
  // The size is asserted first because the next line indexes the vector. The scheme is matched
  // without regard to case but quoted as it was typed.
  ASSERT_EQ(packingWarnings(options).size(), 1u);
  EXPECT_TRUE(packingWarnings(options)[0].starts_with("warning: --url 'HTTP://h/a' is plain http"));
  // A password or query in the URL stays off the terminal; an '@' past the
  // host is no user's.
  options.url = "http://ann:s3cret@h:8080/a@b?c@d";
  ASSERT_EQ(packingWarnings(options).size(), 1u);
  EXPECT_TRUE(packingWarnings(options)[0].starts_with("warning: --url 'http://h:8080/a@b?…' "))
      << packingWarnings(options)[0];
  // Back to a URL that was shown above to draw the warning, so the key alone accounts for the
  // silence.
  options.url = "HTTP://h/a";
  options.agentPublicKey = signing::PublicKey{};
  EXPECT_TRUE(packingWarnings(options).empty()) << "the signature vouches for the agent";
  // Without this the key would still suppress the warning and the agent archive would prove
  // nothing.
  options.agentPublicKey.reset();
  options.agentArchivePath = "agent.zip";
  EXPECT_TRUE(packingWarnings(options).empty()) << "a shipped agent is never fetched";
}

}  // namespace
}  // namespace packer
