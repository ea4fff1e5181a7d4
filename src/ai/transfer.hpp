#pragma once
// Outbound HTTP exchanges over libcurl's multi interface, driven by one
// thread of their own: a slow or hanging service holds neither an event-loop
// thread nor a thread of the blocking pool, however many calls wait on it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/provider.hpp"
#include "runtime/task.hpp"

namespace kw::ai::transfer {

// What one exchange ended with.
struct Exchange {
  bool complete = false;  // the whole reply arrived (libcurl reported success)
  std::string failure;    // libcurl's description when not complete
  long status = 0;        // 0 when no response arrived
  std::string body;
  bool too_large = false;  // the reply passed the cap and was abandoned
};

struct Spec {
  std::string url;
  std::string body;                  // sent as a POST
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{30000};
  std::string proxy;  // empty: a direct connection
  std::optional<std::string> no_proxy;
  std::size_t max_reply = kMaxReplyBytes;
};

using Outcome = std::variant<ChatCompletion, AiError>;
// Runs on the transfer thread once the exchange has ended, so large replies
// are decoded away from the event loop.
using Interpret = std::function<Outcome(Exchange)>;

// Calls in flight at once; more are refused at once as upstream failures.
inline constexpr std::size_t kMaxInFlight = 256;

// Performs one exchange and resumes the caller on its own executor.
Task<Outcome> perform(Spec spec, Interpret interpret);

}  // namespace kw::ai::transfer
