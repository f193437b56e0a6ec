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

TEST(PayloadLayoutTest, UnpackedEntryNames) {
  EXPECT_EQ(unpackedEntryName("/x//./y/../z"), "x/y/z");
  EXPECT_EQ(unpackedEntryName("./"), "");
  EXPECT_EQ(unpackedEntryName("dir/"), "dir");
}

}  // namespace
}  // namespace base
