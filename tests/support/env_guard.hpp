/*
 * Keeps a stack of earlier values: set() pushes the old state before changing it, and the
 * destructor unwinds the stack.
 */
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Newest first matters when a name is set twice: unset, then 1, then 2 goes back to 1, then to
    // unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kw::test
