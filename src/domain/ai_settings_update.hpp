#pragma once
// The advisor settings brought up to date: the stored row (or the
// environment's settings) put in force in the hub at start-up, and an admin's
// change checked, stored and put in force.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai_settings.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw::db {
class Db;
class DbError;
}  // namespace kw::db
namespace kw::ai {
class AiHub;
}

namespace kw::domain::ai_settings {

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
Task<void> ensure_seeded(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub);

// Reads the row (or the environment's settings when it is missing) and puts
// it in force. Throws AiSettingsError.
Task<void> reload_hub(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub);

// The admin's update: checks the body, stores the new settings and puts the
// stored row in force. Throws AiSettingsError.
Task<AiSettings> update(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub, UpdateAiSettingsBody body);

// The stored settings, or the environment's (those the hub was built with)
// when the row is missing. Throws AiSettingsError.
Task<AiSettings> stored_or_env(std::shared_ptr<db::Db> db, std::shared_ptr<ai::AiHub> hub);

}  // namespace kw::domain::ai_settings
