#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace kw::util {

// An error with a message and a chain of causes, outermost first. Domain
// errors derive from it so that start-up can wrap any of them in context.
class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // A new error whose text is `context` and whose first cause is this error.
  Error context(std::string context) const {
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    chain.push_back(message_);
    chain.insert(chain.end(), causes_.begin(), causes_.end());
    return Error(std::move(context), std::move(chain));
  }

  // "Error: ..." with the "Caused by:" list, as written to standard error.
  std::string report() const;

 protected:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace kw::util
