/*
 * Turns the environment into a settings record, and a settings record into a provider; since a
 * record can also come from the database row, build_provider applies the defaults again instead of
 * relying on from_env.
 */
#include "domain/ai_settings.hpp"

#include "ai/hub.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace kw::domain::ai_settings {

AiSettings AiSettings::from_env() {
  AiSettings s;
  auto provider = util::env::raw("AI_PROVIDER");
  s.provider = provider ? util::ascii_lower(*provider) : "noop";
  auto base = util::env::raw("AI_BASE_URL");
  s.base_url = base ? *base : (s.provider == "ollama" ? kOllamaBaseUrl : kOpenAiBaseUrl);
  auto model = util::env::raw("AI_MODEL");
  s.model = model ? *model : kDefaultModel;
  s.api_key = util::env::raw("AI_API_KEY").value_or("");
  // A key is required for ollama too: with AI_PROVIDER=ollama and no AI_API_KEY the advisor starts
  // disabled.
  s.enabled = s.provider != "noop" && !util::trim_unicode(s.api_key).empty();
  return s;
}

std::shared_ptr<ai::AiProvider> build_provider(const AiSettings& settings) {
  if (!settings.enabled) return std::make_shared<ai::NoopProvider>();
  // An id outside the four below gets the no-op provider, even when the settings say enabled.
  auto id = util::ascii_lower(util::trim_unicode(settings.provider));
  if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
    return std::make_shared<ai::NoopProvider>();
  ai::ProviderConfig config;
  config.id = id;
  // An admin's update may store an empty base_url; it stands for the provider's default address.
  config.base_url = !util::trim_unicode(settings.base_url).empty()
                        ? settings.base_url
                        : (id == "ollama" ? kOllamaBaseUrl : kOpenAiBaseUrl);
  config.model = !util::trim_unicode(settings.model).empty() ? settings.model : kDefaultModel;
  config.api_key = settings.api_key;
  return ai::make_chat_provider(std::move(config));
}

}  // namespace kw::domain::ai_settings
