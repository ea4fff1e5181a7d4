#pragma once
// The advisor's answer to a pupil's conversation: the messages are checked
// and counted against the session's limit, the system text is built from
// the catalogue, the pupil's recommendations and the booth, and the service
// is called once.
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.hpp"
#include "domain/matching.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::advisor {

// The session's questions of the window are used up (429).
class AdvisorError : public util::Error {
 public:
  static AdvisorError too_many_questions();  // "Zu viele Fragen an ZORVA. ..."

 private:
  explicit AdvisorError(std::string text) : util::Error(std::move(text)) {}
};

struct AdviseRequest {
  std::vector<ai::ChatMessage> messages;
  bool share_profile = false;
  std::optional<matching::MatchProfile> profile;
  std::optional<std::string> booth_slug;
};

// Everything after the session, in its order: the messages, the limit (per
// client address, when known, and session token), the switch, the
// catalogue, the system text, and one call of the service; returns the
// service's text. Throws ai::AiError, AdvisorError and the catalogue's
// professions::ProfessionError.
Task<std::string> answer(AppState state, std::optional<std::string> client_address, std::string token,
                         AdviseRequest request);

}  // namespace kw::domain::advisor
