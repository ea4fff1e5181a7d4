#pragma once
// The account record on its own, so the stores can name it without pulling in
// the session service.
#include <string>

namespace kw::domain::users {

// A staff account as listed; each field is also its JSON key.
struct UserRecord {
  std::string user_id;
  std::string username;
  std::string role;  // the effective role: "admin", "teacher" or "student"
  bool blocked = false;
  std::string created_at;     // RFC 3339 in UTC as stored
  std::string last_login_at;  // equals created_at until the first login

  bool operator==(const UserRecord&) const = default;
};

}  // namespace kw::domain::users
