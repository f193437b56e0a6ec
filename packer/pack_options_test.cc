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
  EXPECT_EQ(line.options.level, 0);
}

TEST(PackOptionsTest, OptionalOptionsStayUnset) {
  CommandLine line;
  ASSERT_TRUE(parse({"--output", "o", "--url", "u", "--bundle", "b"}, &line).ok());
  EXPECT_FALSE(line.options.stubPath.has_value());
  EXPECT_FALSE(line.options.agentArchivePath.has_value());
  EXPECT_FALSE(line.options.level.has_value());
}

TEST(PackOptionsTest, HelpWinsOverEverythingAfterIt) {
  for (const char* help : {"--help", "-h"}) {
    CommandLine line;
    ASSERT_TRUE(parse({"--bundle", "b", help, "--bogus"}, &line).ok());
    EXPECT_TRUE(line.showHelp);
  }
  EXPECT_NE(std::string(usageText()).find("--agent-archive"), std::string::npos);
}

struct BadLine {
  std::vector<std::string> args;
  std::string message;
};

TEST(PackOptionsTest, RejectsBadCommandLines) {
  const std::vector<std::string> good = {"--bundle", "b", "--url", "u",
                                         "--output", "o"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const BadLine cases[] = {
      {{}, "missing required option --bundle (see --help)"},
      {{"--bundle", "b", "--output", "o"},
       "missing required option --url (see --help)"},
      {{"--bundle", "b", "--url", "u"},
       "missing required option --output (see --help)"},
      {with({"--verbose"}), "unknown option '--verbose' (see --help)"},
      {with({"--levels=3"}), "unknown option '--levels' (see --help)"},
      {with({"-x"}), "unknown option '-x' (see --help)"},
      {with({"extra"}), "unexpected argument 'extra' (see --help)"},
      {{"--bundle"}, "option --bundle needs a value"},
      {{"--bundle", "--url", "u"}, "option --bundle needs a value"},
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
      {{"--url", "http://h/a\nb"}, "bad --url 'http://h/a\nb': holds a line feed"},
      {{"--url", "http://h/a\r"},
       "bad --url 'http://h/a\r': holds a carriage return"},
  };
  for (const BadLine& bad : cases) {
    CommandLine line;
    Status status = parse(bad.args, &line);
    std::string joined;
    for (const std::string& arg : bad.args) joined += arg + " ";
    EXPECT_EQ(status.message(), bad.message) << joined;
  }
}

}  // namespace
}  // namespace packer
