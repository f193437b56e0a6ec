#include "packer/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace packer {
namespace {

TEST(StatusTest, FailureAlwaysCarriesAMessage) {
  EXPECT_TRUE(Status::success().ok());
  EXPECT_FALSE(Status::failure("").ok());
  EXPECT_EQ(Status::fromErrno("read", "bundle /x", ENOENT).message(),
            "cannot read bundle /x: No such file or directory");
}

// Paths and URLs come from the user; the error must still be one line.
TEST(StatusTest, EscapesControlCharacters) {
  EXPECT_EQ(escapeControlCharacters("a\nb\rc\td\x01z\x7f"),
            "a\\nb\\rc\\td\\x01z\\x7f");
  EXPECT_EQ(escapeControlCharacters("caf\xc3\xa9 /x y"), "caf\xc3\xa9 /x y");
}

}  // namespace
}  // namespace packer
