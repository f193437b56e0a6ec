/*
 * Changes environment variables and undoes the changes on destruction, by noting the old value
 * before each one.
 */
#include "tests/support/scoped_environment.h"

#include <stdlib.h>

namespace testsupport {

// NOLINTBEGIN(concurrency-mt-unsafe): the tests change the environment
// only while they run no other thread.

void ScopedEnvironment::remember(const std::string& name) {
  // Copied at once, since a later setenv may invalidate the pointer. Null means unset, which is
  // kept apart from an empty value.
  const char* value = getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

void ScopedEnvironment::assign(const std::string& name,
                               const std::optional<std::string>& value) {
  if (value)
    set(name, *value);
  else
    unset(name);
}

ScopedEnvironment::~ScopedEnvironment() {
  // Newest first: an unset variable set to "1" and then "2" goes back to "1" and then to unset.
  // Oldest first would leave it at "1".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

// NOLINTEND(concurrency-mt-unsafe)

}  // namespace testsupport
