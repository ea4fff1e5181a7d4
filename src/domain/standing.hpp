#pragma once
// Staff accounts as they stand now: the blocked flag and the effective role,
// read on every guarded request, so a block or a role change counts at once.
#include <functional>
#include <string>
#include <string_view>

#include "auth/service.hpp"
#include "domain/sign_in.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw {
struct AppState;
}
namespace kw::db {
class Connection;
}

namespace kw::domain::standing {

// A blocked staff account's refusal (403); the text is the one its protocol
// answers with.
class BlockedError : public util::Error {
 public:
  explicit BlockedError(std::string text) : util::Error(std::move(text)) {}
};

// A caller's own reads, run on the connection and the trip to the database
// threads of the standing read, right after it and only for an account that
// is not blocked; it gets the role read.
using ReadOn = std::function<void(db::Connection&, const std::string& role)>;
// The reads of `then` that do not wait for the standing, sent ahead
// (db::Connection::send_ahead) right after the standing read, so that they
// and it take one round trip; sent before the account is known, they are
// thrown away when `then` does not ask for them.
using SendAhead = std::function<void(db::Connection&)>;

// The rule for every presented session: a staff account that is blocked
// loses the presented session (logout) and BlockedError with `refusal` is
// thrown. Returns the account's effective role now, read with the flag in
// one statement; a pupil's session, or one without an account, reads nothing
// (`then` included) and gets "student". Throws db::DbError.
Task<std::string> require_unblocked(AppState state, std::string token, auth::service::SessionInfo session,
                                    std::string_view refusal = sign_in::kAccountBlocked, ReadOn then = {},
                                    SendAhead ahead = {});

}  // namespace kw::domain::standing
