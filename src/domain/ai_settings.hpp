#pragma once
// The advisor's settings: the record the advisor hub holds and the store
// keeps, read from the environment at start-up (startup::Config), taken from
// the database row once it exists, changed by admins at run time. The
// record has no printing form of its own: the key must never reach a log line.
#include <optional>
#include <string>

#include "util/text.hpp"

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

}  // namespace kw::domain::ai_settings
