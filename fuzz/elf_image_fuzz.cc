// The packer reads the stub's ELF image length from a file the vendor names,
// possibly an installer packed before; a hostile or damaged file must give
// an error, never a read outside the buffers or a length past the file.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "payload/elf_image.h"

namespace {

using fuzz::require;

uint64_t field(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

using Wide = unsigned __int128;  // sums of two 64-bit fields cannot wrap

// An accepted image, judged again by the layout alone with arithmetic that
// cannot overflow: the header is a 64-bit little-endian x86-64 executable,
// the length is where the section header table ends, and every table,
// segment and section with file contents lies inside the image.
void checkAccepted(const uint8_t* data, size_t size, uint64_t length) {
  require(size >= 64, "accepted a file shorter than an ELF header");
  require(data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F',
          "accepted a file without the ELF magic number");
  require(data[4] == 2 && data[5] == 1, "accepted a file that is not ELF64 LSB");
  require(field(data + 18, 2) == 62, "accepted a machine other than x86-64");
  uint64_t type = field(data + 16, 2);
  require(type == 2 || type == 3, "accepted an ELF type other than EXEC or DYN");

  uint64_t phoff = field(data + 32, 8), shoff = field(data + 40, 8);
  uint64_t phentsize = field(data + 54, 2), phnum = field(data + 56, 2);
  uint64_t shentsize = field(data + 58, 2), shnum = field(data + 60, 2);
  require(shoff != 0 && shnum != 0 && shentsize == 64,
          "accepted a file without a proper section header table");
  Wide end = Wide{shoff} + Wide{shnum} * 64;
  require(end == length, "image length is not the end of the section header table");
  require(end <= size, "image length lies past the end of the file");

  if (phnum != 0) {
    require(phentsize == 56, "accepted a program header entry size other than 56");
    require(Wide{phoff} + Wide{phnum} * 56 <= end,
            "accepted a program header table past the image");
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint8_t* entry = data + phoff + i * 56;
      require(Wide{field(entry + 8, 8)} + field(entry + 32, 8) <= end,
              "accepted a segment past the image");
    }
  }
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint8_t* entry = data + shoff + i * 64;
    if (field(entry + 4, 4) == 8) continue;  // SHT_NOBITS occupies no file bytes
    require(Wide{field(entry + 24, 8)} + field(entry + 32, 8) <= end,
            "accepted a section past the image");
  }
}

struct Outcome {
  bool ok;
  uint64_t length;
  std::string message;
};

Outcome readImage(fuzz::MemoryFile& file, const uint8_t* data, size_t size) {
  file.fill(data, size);
  uint64_t length = 0;
  base::Status status = payload::readElfImageLength(file.fd(), "stub fuzz-input", &length);
  if (status.ok()) return {true, length, ""};
  const std::string& message = status.message();
  require(message.rfind("stub fuzz-input", 0) == 0 ||
              message.rfind("cannot read stub fuzz-input", 0) == 0,
          "error message does not name the file");
  require(message.find('\n') == std::string::npos, "error message spans lines");
  return {false, 0, message};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file("elf-image");
  Outcome whole = readImage(file, data, size);
  if (!whole.ok) return 0;
  checkAccepted(data, size, whole.length);
  // The stub's mark is read from the same untrusted tables: a version, or
  // one line that names the file.
  file.fill(data, size);
  std::string version;
  const base::Status mark = payload::readStubVersion(file.fd(), "stub fuzz-input", &version);
  require(mark.ok() ? version.size() < size
                    : (mark.message().rfind("stub fuzz-input", 0) == 0 ||
                       mark.message().rfind("cannot read stub fuzz-input", 0) == 0) &&
                          mark.message().find('\n') == std::string::npos,
          "the stub's mark read wrong");

  // Whatever follows the image is payload, which packing replaces: the
  // image alone, and the image with more payload, read the same.
  Outcome imageOnly = readImage(file, data, static_cast<size_t>(whole.length));
  require(imageOnly.ok && imageOnly.length == whole.length,
          "the image without its payload reads differently");
  std::string longer(reinterpret_cast<const char*>(data), size);
  longer.append("PK\5\6 another payload");
  Outcome withPayload =
      readImage(file, reinterpret_cast<const uint8_t*>(longer.data()), longer.size());
  require(withPayload.ok && withPayload.length == whole.length,
          "a longer payload changes the image length");
  return 0;
}
