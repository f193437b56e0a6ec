/*
 * Drives the key option through the whole command-line parser rather than calling the loader
 * alone, so option syntax, file reading and key parsing are checked together. One test feeds every
 * accepted form and compares the key after encoding it again; the other pins the exact message of
 * each refusal. Files live in a temporary directory made for each test.
 */
#include "packer/agent_public_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "packer/pack_options.h"
#include "packer/test_files.h"

namespace packer {
namespace {

// A key file as `minisign -G` writes it (Debian's minisign 0.11).
const std::string kComment =
    "untrusted comment: minisign public key F4673FA6AEE84CBD";
// The 56 characters encode 42 bytes: the letters Ed, eight key id bytes and 32 key bytes. The id
// is stored lowest byte first, so BD 4C E8 AE A6 3F 67 F4 here is the F4673FA6AEE84CBD of the
// comment above.
const std::string kKeyLine =
    "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Status parseWithKey(const std::vector<std::string>& keyArgs,
                    CommandLine* line) {
  // These arguments are enough for a successful parse, so the outcome depends on `keyArgs`. Those
  // go last, which lets a bare --agent-public-key end the command line with no value after it.
  std::vector<std::string> args = {"--bundle", "b", "--url", "https://h/a", "--output",
                                   "o"};
  args.insert(args.end(), keyArgs.begin(), keyArgs.end());
  return parseCommandLine(args, line);
}

TEST(AgentPublicKeyTest, TakesAKeyFileOrTheKeyLine) {
  TempDir dir;
  writeFile(dir.file("minisign.pub"), bytesOf(kComment + "\n" + kKeyLine + "\n"));
  writeFile(dir.file("crlf.pub"),
            bytesOf(kComment + "\r\n" + kKeyLine + "\r\n"));
  writeFile(dir.file("bare.pub"), bytesOf(kKeyLine + "\n"));
  const std::vector<std::string> forms[] = {
      {"--agent-public-key", kKeyLine},
      {"--agent-public-key=" + kKeyLine},
      {"--agent-public-key", dir.file("minisign.pub")},
      {"--agent-public-key=" + dir.file("crlf.pub")},
      {"--agent-public-key", dir.file("bare.pub")},
  };
  for (const std::vector<std::string>& form : forms) {
    CommandLine line;
    Status status = parseWithKey(form, &line);
    ASSERT_TRUE(status.ok()) << form.back() << ": " << status.message();
    ASSERT_TRUE(line.options.agentPublicKey.has_value()) << form.back();
    EXPECT_EQ(signing::publicKeyLine(*line.options.agentPublicKey), kKeyLine);
  }
  // The option may be left out, and the empty optional is how later code can tell.
  CommandLine line;
  ASSERT_TRUE(parseWithKey({}, &line).ok());
  EXPECT_FALSE(line.options.agentPublicKey.has_value());
}

TEST(AgentPublicKeyTest, RefusesWhatHoldsNoKey) {
  TempDir dir;
  const std::string junk = dir.file("junk.pub");
  writeFile(junk, bytesOf("not a key\n"));
  const std::string extraLine = dir.file("extra.pub");
  writeFile(extraLine, bytesOf(kComment + "\n" + kKeyLine + "\nmore\n"));
  const std::string empty = dir.file("empty.pub");
  writeFile(empty, Bytes{});
  const std::string huge = dir.file("huge.pub");
  // The text begins with a valid key line and runs to 5057 bytes, so it is what follows the key
  // that gets it refused.
  writeFile(huge, bytesOf(kKeyLine + "\n" + std::string(5000, '\n')));
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.file("missing.pub");
  const std::string notAKey = "bad --agent-public-key '";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first three values name no file, so they are tried as key text and the message mentions
  // both readings. The directory and the FIFO fail while being read, and that error comes back
  // without the "bad --agent-public-key" prefix. Repeating the option is refused even with the
  // same key.
  const Case cases[] = {
      {{"--agent-public-key", "RWSnotakey"},
       notAKey + "RWSnotakey': neither a minisign public key nor a file "
                 "holding one"},
      {{"--agent-public-key", kKeyLine + "x"},
       notAKey + kKeyLine + "x': neither a minisign public key nor a file "
                            "holding one"},
      {{"--agent-public-key", missing},
       notAKey + missing + "': neither a minisign public key nor a file "
                           "holding one"},
      {{"--agent-public-key", junk},
       notAKey + junk + "': the file holds no minisign public key"},
      {{"--agent-public-key", extraLine},
       notAKey + extraLine + "': the file holds no minisign public key"},
      {{"--agent-public-key", empty},
       notAKey + empty + "': the file holds no minisign public key"},
      {{"--agent-public-key", huge},
       notAKey + huge + "': the file holds no minisign public key"},
      {{"--agent-public-key", dir.path()},
       "cannot read agent public key " + dir.path() + ": Is a directory"},
      {{"--agent-public-key", fifo},
       "cannot read agent public key " + fifo + ": not a regular file"},
      {{"--agent-public-key"}, "option --agent-public-key needs a value"},
      {{"--agent-public-key="}, "option --agent-public-key needs a value"},
      {{"--agent-public-key", kKeyLine, "--agent-public-key", kKeyLine},
       "option --agent-public-key given more than once"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    EXPECT_EQ(parseWithKey(c.args, &line).message(), c.message)
        << c.args.back();
  }
}

}  // namespace
}  // namespace packer
