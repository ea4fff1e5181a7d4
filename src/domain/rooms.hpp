#pragma once
// Admission to a presence room: the checks a room upgrade passes, in their
// order, before the caller enters a room, and the connection's place there.
#include <memory>
#include <optional>
#include <string>

#include "auth/service.hpp"
#include "presence/presence.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::rooms {

// A refusal of the upgrade; the text is the client's.
class RoomError : public util::Error {
 public:
  enum class Kind { Unauthorized, Forbidden, BadRequest };

  static RoomError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  static RoomError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static RoomError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }

 private:
  RoomError(Kind kind, std::string text) : util::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// What the upgrade request says, as read from it.
struct JoinRequest {
  std::optional<std::string> origin;         // the first Origin header, when it is text
  std::optional<std::string> authorization;  // the first Authorization header, when it is text
  std::string room_id;                       // the path segment
  std::string ticket;                        // the query's, "" when absent
  std::string nickname;                      // the query's, "" when absent
  std::string avatar_id = "a";               // the query's, "a" when absent
};

// The session token: from a non-blank ticket, which is spent whatever
// follows ("invalid or expired session" when it is not live), else from a
// Bearer header. Throws RoomError (Unauthorized).
std::string resolve_token(const AppState& state, const JoinRequest& request);

// Where the caller enters and as whom. A pupil always enters the room of
// their own group; staff name a group they may open (groups::staff_may_open,
// with the role the account holds now).
struct RoomIdentity {
  std::string room_id;
  std::string nickname;
  std::string avatar_id;
};
Task<RoomIdentity> resolve_join(AppState state, auth::service::SessionInfo session, std::string role,
                                JoinRequest request);

// One connection's place in a room. Leaving takes the player out of the
// room and then removes the session's occupant entry if it is still this
// connection's; it happens once, at the latest when the seat goes, so a
// connection that never got its socket leaves no ghost player behind.
class Seat {
 public:
  Seat() = default;
  Seat(std::shared_ptr<presence::Presence> rooms, std::string key, std::string room_id,
       presence::PlayerId player_id);
  Seat(Seat&& other) noexcept;
  Seat& operator=(Seat&& other) noexcept;
  ~Seat() { leave(); }
  void leave();

 private:
  std::shared_ptr<presence::Presence> rooms_;
  std::string key_;
  std::string room_id_;
  presence::PlayerId player_id_{};
};

// What the room socket takes over once the protocol switch is answered.
struct Admission {
  std::string token;  // the occupant key
  std::string room_id;
  presence::JoinedRoom joined;
  presence::DisplaceReceiver displaced;
  Seat seat;
};

// Every check of the room upgrade after the framework's own, in order:
// origin, token, session, blocked staff (standing::require_unblocked, which
// also reads the role), room identity; then the older connection of the
// session is displaced and the caller joins and is registered. Throws
// RoomError, standing::BlockedError, groups::GroupError,
// presence::PresenceError and db::DbError.
Task<Admission> admit(AppState state, JoinRequest request);

}  // namespace kw::domain::rooms
