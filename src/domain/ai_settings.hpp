#pragma once
// The advisor's settings: the record the advisor hub holds and the store
// keeps, read from the environment at start-up (startup::Config), taken from
// the database row once it exists, changed by admins at run time. The
// record has no printing form of its own: the key must never reach a log line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "runtime/task.hpp"
#include "util/text.hpp"

namespace kw::db {
class Db;
class DbError;
}  // namespace kw::db
namespace kw::ai {
class AiHub;
}

namespace kw::domain::ai_settings {

inline constexpr const char* kDefaultModel = "gpt-4o-mini";
inline constexpr const char* kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";

inline bool is_blank(const std::string& s) { return util::trim_unicode(s).empty(); }

// The outbound proxies of the standard variables (the lower-case name first),
// read once at start-up: http_proxy, https_proxy, all_proxy and no_proxy.
struct ProxySettings {
  std::optional<std::string> http, https, all, no_proxy;
};

struct AiSettingsPublic {
  bool enabled = false;
  std::string provider;
  std::string base_url;
  std::string model;
  std::string system_prompt;
  bool api_key_set = false;
};

struct AiSettings {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string system_prompt;
  bool enabled = false;

  // Everything but the key, which only shows as set or not.
  AiSettingsPublic to_public() const {
    return AiSettingsPublic{enabled, provider, base_url, model, system_prompt, !is_blank(api_key)};
  }
};

// The body of PUT /api/admin/ai/settings.
struct UpdateAiSettingsBody {
  bool enabled = false;
  std::string provider;
  std::string base_url;
  std::string model;
  std::string system_prompt;
  std::optional<std::string> api_key;
  bool clear_api_key = false;
};

class AiSettingsError : public util::Error {
 public:
  enum class Kind { BadRequest, Db };

  static AiSettingsError bad_request(std::string message) { return {Kind::BadRequest, std::move(message), {}}; }
  static AiSettingsError db(const db::DbError& e);

  Kind kind() const noexcept { return kind_; }

 private:
  AiSettingsError(Kind kind, std::string message, std::vector<std::string> causes)
      : util::Error(std::move(message), std::move(causes)), kind_(kind) {}
  Kind kind_;
};

// Empty, or an absolute http or https URL with a host and without user
// info, query or fragment: below it the path "/chat/completions" is called,
// with the key, so nothing in it may redirect the call or hide a credential.
bool is_acceptable_base_url(std::string_view url);

// Stores the environment's settings when the row is missing (logging INFO
// "seeded ai_settings from environment"), then loads the row into the hub.
// Throws AiSettingsError.
Task<void> ensure_seeded(std::shared_ptr<db::Db> db, ai::AiHub hub);

// Reads the row (or the environment's settings when it is missing) and puts
// it in force. Throws AiSettingsError.
Task<void> reload_hub(std::shared_ptr<db::Db> db, ai::AiHub hub);

// The admin's update: checks the body, stores the new settings and puts the
// stored row in force. Throws AiSettingsError.
Task<AiSettings> update(std::shared_ptr<db::Db> db, ai::AiHub hub, UpdateAiSettingsBody body);

// The stored settings, or the environment's (those the hub was built with)
// when the row is missing. Throws AiSettingsError.
Task<AiSettings> stored_or_env(std::shared_ptr<db::Db> db, ai::AiHub hub);

}  // namespace kw::domain::ai_settings
