/*
 * Changes environment variables and undoes the changes from a log: each change first saves the
 * current value, which restore() puts back.
 */
#include "zorbe/testing/env.h"

#include <cstdlib>

namespace zorbe::testing {

void ScopedEnv::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // nullopt marks an absent variable, which differs from an empty one.
  saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::restore() {
  // Newest first, so a variable changed twice ends at its oldest saved value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

}  // namespace zorbe::testing
