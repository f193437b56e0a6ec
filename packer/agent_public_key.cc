#include "packer/agent_public_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/owned_handles.h"

namespace packer {
namespace {

// Reads at most one byte past the size a key file may have, so that a large
// file is refused without reading it.
Status readKeyFile(const std::string& path, std::string* text) {
  const std::string what = "agent public key " + path;
  // O_NONBLOCK keeps a FIFO from blocking the open.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Status::fromErrno("read", what, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return Status::fromErrno("read", what, errno);
  if (S_ISDIR(info.st_mode)) return Status::fromErrno("read", what, EISDIR);
  if (!S_ISREG(info.st_mode))
    return Status::failure("cannot read " + what + ": not a regular file");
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
