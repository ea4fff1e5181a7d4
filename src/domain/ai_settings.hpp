#pragma once
// The advisor's settings: read from the environment at start-up, later taken
// from the database row once it exists.
#include <memory>
#include <string>

namespace kw::ai { class AiProvider; }

namespace kw::domain::ai_settings {

inline constexpr const char* kDefaultModel = "gpt-4o-mini";
inline constexpr const char* kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";

struct AiSettings {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string system_prompt;
  bool enabled = false;

  static AiSettings from_env();
};

// The provider for the settings: the one that refuses every request when the
// advisor is off or the provider id is not supported.
std::shared_ptr<ai::AiProvider> build_provider(const AiSettings& settings);

}  // namespace kw::domain::ai_settings
