#include "base/shown_url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// What a line may show of a URL: never a password, a user name or a
// presigned query, whether or not the URL parses.
TEST(ShownUrl, LeavesOutCredentialsAndQueries) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://host/agent.zip", "https://host/agent.zip"},
      {"https://ann:s3cret@host:8443/a.zip", "https://host:8443/a.zip"},
      {"https://ann@host/a.zip", "https://host/a.zip"},
      // A password with an unencoded "@": everything before the last one goes.
      {"http://ann:pw@1@host/a.zip", "http://host/a.zip"},
      {"https://bucket.host/a.zip?X-Amz-Credential=AKIA&X-Amz-Signature=abc",
       "https://bucket.host/a.zip?…"},
      {"https://host/a.zip#token=abc", "https://host/a.zip#…"},
      {"https://host/a.zip?v=2#x", "https://host/a.zip?…"},
      {"https://host?sig=abc", "https://host?…"},
      {"https://u:p@host", "https://host"},
      // An "@" in the path is no user name.
      {"https://host/pkg@1.2/agent.zip", "https://host/pkg@1.2/agent.zip"},
      // Unparsable, and still without its secrets.
      {"http://ann:secret@host:99999/a.zip?k=v", "http://host:99999/a.zip?…"},
      {"ann:secret@host/a.zip", "host/a.zip"},
      // A "://" in the query or the password is no scheme's.
      {"host/a.zip?sig=abc://x", "host/a.zip?…"},
      {"http#://ann:pw@host/a", "http#…"},
      {"ann:pw@host://x", "host://x"},
      // What is left of a malformed one reads as a URL with a password.
      {"u@x://ann:pw@host/a", "x://host/a"},
      {"", ""},
      // Schemes as libcurl reads them, with any number of slashes or
      // backslashes.
      {"http:/alice:pw@host/x", "http:/host/x"},
      {"http:///alice:pw@host/x", "http:///host/x"},
      {"http:/\\alice:pw@host/x", "http:/\\host/x"},
      {"HTTPS://alice:pw@host/x", "HTTPS://host/x"},
      // No scheme: a user name and password before a host.
      {"user:pw@host/x", "host/x"},
      {"localhost:8080/a.zip?x", "localhost:8080/a.zip?…"},
      // One line, whatever the URL holds.
      {"https://host/a\nb.zip", "https://host/a\\nb.zip"},
      {"https://ho\x1b]0;x\x07st/a.zip", "https://ho\\x1b]0;x\\x07st/a.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(shownUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace base
