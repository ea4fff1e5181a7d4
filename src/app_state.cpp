/*
 * Assembles the application state and links its parts. The content store is opened first, so a
 * failure there ends the start before the other services are built. The session hook comes after
 * auth and presence are set, since it uses both.
 */
#include "app_state.hpp"

#include "ai/hub.hpp"
#include "auth/service.hpp"
#include "content_store/store.hpp"
#include "db/db.hpp"
#include "presence/presence.hpp"

namespace kw {

Task<AppState> AppState::with_store(std::shared_ptr<db::Db> db, std::filesystem::path scenes_dir,
                                    std::optional<std::string> progress_secret,
                                    domain::ai_settings::AiSettings ai_settings,
                                    domain::ai_settings::ProxySettings ai_proxies, std::size_t rate_limit_keys) {
  auto store = co_await content_store::ContentStore::with_root(std::move(scenes_dir));
  AppState state;
  state.db = std::move(db);
  state.presence = presence::Presence::create();
  state.store = std::move(store);
  state.auth = auth::service::AuthService::empty(rate_limit_keys);
  state.ai = ai::AiHub::with_settings(std::move(ai_settings), std::move(ai_proxies));
  state.progress_secret = std::move(progress_secret);
  state.started_at = std::chrono::steady_clock::now();
  state.end_sockets_with_their_sessions();
  co_return state;
}

void AppState::end_sockets_with_their_sessions() const {
  // The weak_ptr keeps the auth service from holding the rooms alive; once they are gone, an
  // ending session does nothing here.
  auth->on_session_end([rooms = std::weak_ptr<presence::Presence>(presence)](const std::string& token) {
    if (auto p = rooms.lock()) p->displace(token);
  });
}

}  // namespace kw
