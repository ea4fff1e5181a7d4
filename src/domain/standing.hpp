#pragma once
// Staff accounts as they stand now: the blocked flag and the effective role,
// read on every guarded request, so a block or a role change counts at once.
#include <string>
#include <string_view>

#include "auth/service.hpp"
#include "db/reads.hpp"
#include "domain/sign_in.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::standing {

// A blocked staff account's refusal (403); the text is the one its protocol
// answers with.
class BlockedError : public util::Error {
 public:
  explicit BlockedError(std::string text) : util::Error(std::move(text)) {}
};

// The rule for every presented session: a staff account that is blocked
// loses the presented session (logout) and BlockedError with `refusal` is
// thrown. Returns the account's effective role now, read with the flag in
// one statement; a pupil's session, or one without an account, reads nothing
// (`then` included) and gets "student". `then`, a caller's own reads, rides
// on the standing read's connection and trip, its reads sent ahead with it;
// its `read` runs only for an account that is not blocked and whose role
// `admits` (when given). Throws db::DbError. Every guarded request calls
// it, so its arguments are lent: they outlive the task (co_await it at once).
Task<std::string> require_unblocked(const AppState& state, const std::string& token,
                                    const auth::service::SessionInfo& session,
                                    std::string_view refusal = sign_in::kAccountBlocked, db::Reads then = {},
                                    bool (*admits)(std::string_view role) = nullptr);

}  // namespace kw::domain::standing
