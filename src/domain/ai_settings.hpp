#pragma once
// The advisor's settings: the record the advisor hub holds and the store keeps.
#include <string>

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
};

}  // namespace kw::domain::ai_settings
