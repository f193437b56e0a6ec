// Replacements, in the static installer only, for the C library functions
// that a static program could use only with the build machine's own shared
// libraries: the name-service functions load that machine's NSS modules,
// and dlopen its loader. On another distribution they fail or misbehave
// silently. cmake/StaticPie.cmake links every reference to them here
// (-Wl,--wrap=<function>): nothing calls the C library's versions, and its
// name-service code is not linked at all.
//
// Nothing is meant to reach these: c-ares resolves the names, and OpenSSL
// reads no configuration and so loads no module or engine. Should a change
// of libcurl, c-ares or OpenSSL reach one, it fails the way the real
// function reports failure, and says so on standard error, where a user's
// report and the tests (tests/integration/test_name_resolution.py) show it.
//
// The __wrap_ and __real_ names are the linker's; they have to be these.
// NOLINTBEGIN(bugprone-reserved-identifier)

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace {

// One line, written whole by one system call: a stub may run on any thread
// and with stdio's locks held, so it neither allocates nor uses stdio.
void reportCall(std::string_view function) {
  constexpr std::string_view kBefore = "Internal error: ";
  constexpr std::string_view kAfter = " is not available in this static program; the call failed.\n";
  std::array<char, 128> line{};
  std::size_t size = 0;
  for (std::string_view part : {kBefore, function, kAfter})
    size += part.copy(line.data() + size, line.size() - size);
  // Nowhere is left to report a failed report to.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), size);
}

// What dlerror gives after the failed dlopen, once, as the real one does.
char dlopenUnavailable[] = "dlopen is not available in this static program";
thread_local char* pendingDlError = nullptr;

}  // namespace

extern "C" {

char* __real_dlerror();

void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
  reportCall("dlopen");
  pendingDlError = dlopenUnavailable;
  return nullptr;
}

char* __wrap_dlerror() {
  char* text = pendingDlError;
  if (text == nullptr) return __real_dlerror();
  pendingDlError = nullptr;
  return text;
}

int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/,
                       const addrinfo* /*hints*/, addrinfo** result) {
  reportCall("getaddrinfo");
  *result = nullptr;
  errno = ENOSYS;
  return EAI_SYSTEM;
}

// The C library's freeaddrinfo lives in the same object as its getaddrinfo
// and would bring it back. Only a list from getaddrinfo may be given here,
// and the stub above makes none; this frees one the way the C library
// allocates it all the same.
void __wrap_freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);
    list = next;
  }
}

int __wrap_getnameinfo(const sockaddr* /*address*/, socklen_t /*addressSize*/, char* /*host*/,
                       socklen_t /*hostSize*/, char* /*service*/, socklen_t /*serviceSize*/,
                       int /*flags*/) {
  reportCall("getnameinfo");
  errno = ENOSYS;
  return EAI_SYSTEM;
}

hostent* __wrap_gethostbyname(const char* /*name*/) {
  reportCall("gethostbyname");
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char* /*name*/, const char* /*protocol*/) {
  reportCall("getservbyname");
  errno = ENOENT;
  return nullptr;
}

int __wrap_getservbyport_r(int /*port*/, const char* /*protocol*/, servent* /*entry*/,
                           char* /*buffer*/, size_t /*size*/, servent** result) {
  reportCall("getservbyport_r");
  *result = nullptr;
  errno = ENOENT;
  return ENOENT;
}

}  // extern "C"

// NOLINTEND(bugprone-reserved-identifier)
