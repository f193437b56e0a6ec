#include "packer/agent_public_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/owned_handles.h"
#include "packer/regular_file.h"

namespace packer {
namespace {

// Reads at most one byte past the size a key file may have, so that a large
// file is refused without reading it.
Status readKeyFile(const std::string& path, std::string* text) {
  const std::string what = "agent public key " + path;
  base::Fd fd;
  Status opened = openRegularFile(path, what, &fd);
  if (!opened.ok()) return opened;
  text->assign(signing::kMaxPublicKeyTextSize + 1, '\0');
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::read(fd.get(), text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("read", what, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text->resize(done);
  return Status::success();
}

}  // namespace

Status loadAgentPublicKey(const std::string& value, signing::PublicKey* key) {
  const std::string shown = "bad --agent-public-key '" + value + "': ";
  struct stat info;
  if (::stat(value.c_str(), &info) == 0) {
    std::string text;
    Status status = readKeyFile(value, &text);
    if (!status.ok()) return status;
    std::optional<signing::PublicKey> parsed = signing::parsePublicKey(text);
    if (!parsed)
      return Status::failure(shown + "the file holds no minisign public key");
    *key = *parsed;
    return Status::success();
  }
  std::optional<signing::PublicKey> parsed = signing::parsePublicKey(value);
  if (!parsed)
    return Status::failure(shown +
                           "neither a minisign public key nor a file holding one");
  *key = *parsed;
  return Status::success();
}

}  // namespace packer
