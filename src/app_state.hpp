#pragma once
// The application state: built once at start-up, held by every handler
// adapter and lent to each call. Its members are shared handles, so the copy
// a use case takes for its own frame is cheap, and every handler sees the
// same pool, rooms, store, sessions and advisor hub.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "util/ip_address.hpp"

namespace kw {

namespace ai { class AiHub; }
namespace db { class Db; }
namespace presence { class Presence; }
namespace content_store { class ContentStore; }
namespace auth::service { class AuthService; }
namespace domain::ai_settings { struct AiSettings; struct ProxySettings; }

struct AppState {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<presence::Presence> presence;
  std::shared_ptr<content_store::ContentStore> store;
  std::shared_ptr<auth::service::AuthService> auth;
  std::shared_ptr<ai::AiHub> ai;
  std::optional<std::string> progress_secret;
  std::optional<std::string> web_origin;
  // Peers whose forwarding headers name the client (TRUSTED_PROXIES).
  std::vector<util::IpNetwork> trusted_proxies;
  std::chrono::steady_clock::time_point started_at;

  // Opens the content store at `scenes_dir` (creating it) and builds the
  // rest, each rate-limit family bounded to `rate_limit_keys` keys; throws
  // content_store::ContentStoreError.
  static Task<AppState> with_store(std::shared_ptr<db::Db> db, std::filesystem::path scenes_dir,
                                   std::optional<std::string> progress_secret,
                                   domain::ai_settings::AiSettings ai_settings,
                                   domain::ai_settings::ProxySettings ai_proxies, std::size_t rate_limit_keys);

  // A session that ends closes its room socket at that moment, through the
  // occupant table. Done by with_store; call again after replacing `auth`
  // or `presence`.
  void end_sockets_with_their_sessions() const;
};

}  // namespace kw
