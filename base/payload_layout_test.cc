#include "base/payload_layout.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// unzip drops a leading "/" and every "." and ".." component, so each of
// these lands in the work directory under the name the installer looks for.
TEST(PayloadLayoutTest, ShippedAgentNamesAsUnzipWritesThem) {
  const struct {
    const char* name;
    bool shipped;
  } cases[] = {
      {"InstallAgent.zip", true},
      {"InstallAgent_.zip", true},
      {"InstallAgent_1.2.zip", true},
      {"./InstallAgent.zip", true},
      {"/InstallAgent.zip", true},
      {"../InstallAgent.zip", true},
      {"./InstallAgent_9.zip", true},
      {"a/../InstallAgent.zip", false},  // unzip keeps "a": a/InstallAgent.zip
      {"sub/InstallAgent.zip", false},
      // A directory of that name: taken as the archive, and unzip then
      // refuses it.
      {"InstallAgent.zip/", true},
      {"InstallAgent.zip.bak", false},
      {"installagent.zip", false},
      {"InstallAgent_1.ZIP", false},
      {"InstallAgent_x.tar", false},
      {"bundle.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isShippedAgentName(c.name), c.shipped) << c.name;
}

// The installer fetches the signature there, and pack-installer --inspect
// tells the vendor where to upload it: one rule for both.
TEST(PayloadLayoutTest, SignatureUrlAppendsToThePathBeforeAnyQuery) {
  const struct {
    const char* agent;
    const char* signature;
  } cases[] = {
      {"https://h/a/InstallAgent.zip", "https://h/a/InstallAgent.zip.minisig"},
      {"https://h/InstallAgent.zip?v=2", "https://h/InstallAgent.zip.minisig?v=2"},
      {"https://h/InstallAgent.zip?v=2&k=a?b", "https://h/InstallAgent.zip.minisig?v=2&k=a?b"},
      {"https://h/InstallAgent.zip#part", "https://h/InstallAgent.zip.minisig#part"},
      {"https://h/InstallAgent.zip?v=2#part", "https://h/InstallAgent.zip.minisig?v=2#part"},
      {"http://[::1]:8080/a.zip?", "http://[::1]:8080/a.zip.minisig?"},
      {"https://h:1/?q", "https://h:1/.minisig?q"},
      // The root: never another host, where the credentials and query
      // would go.
      {"https://ann:pw@h?file=agent&sig=s", "https://ann:pw@h/.minisig?file=agent&sig=s"},
      {"https://h", "https://h/.minisig"},
      {"", ".minisig"},
  };
  for (const auto& c : cases) EXPECT_EQ(signatureUrl(c.agent), c.signature) << c.agent;
}

TEST(PayloadLayoutTest, UnpackedEntryNames) {
  EXPECT_EQ(unpackedEntryName("/x//./y/../z"), "x/y/z");
  EXPECT_EQ(unpackedEntryName("./"), "");
  EXPECT_EQ(unpackedEntryName("dir/"), "dir");
}

}  // namespace
}  // namespace base
