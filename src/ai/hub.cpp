#include "ai/hub.hpp"

#include <mutex>
#include <utility>

#include "util/env.hpp"
#include "util/text.hpp"

namespace kw::ai {

namespace ai_settings = domain::ai_settings;

namespace {
// Holds the configuration until the chat-completions client is built.
class ConfiguredProvider final : public AiProvider {
 public:
  explicit ConfiguredProvider(ProviderConfig config) : config_(std::move(config)) {}
  std::string id() const override { return config_.id; }

 private:
  ProviderConfig config_;
};
}  // namespace

std::shared_ptr<AiProvider> make_chat_provider(ProviderConfig config) {
  return std::make_shared<ConfiguredProvider>(std::move(config));
}

ai_settings::AiSettings settings_from_env() {
  ai_settings::AiSettings s;
  auto provider = util::env::raw("AI_PROVIDER");
  s.provider = provider ? util::ascii_lower(*provider) : "noop";
  auto base = util::env::raw("AI_BASE_URL");
  s.base_url = base ? *base : (s.provider == "ollama" ? ai_settings::kOllamaBaseUrl : ai_settings::kOpenAiBaseUrl);
  auto model = util::env::raw("AI_MODEL");
  s.model = model ? *model : ai_settings::kDefaultModel;
  s.api_key = util::env::raw("AI_API_KEY").value_or("");
  s.enabled = s.provider != "noop" && !util::trim_unicode(s.api_key).empty();
  return s;
}

std::shared_ptr<AiProvider> build_provider(const ai_settings::AiSettings& settings) {
  if (!settings.enabled) return std::make_shared<NoopProvider>();
  auto id = util::ascii_lower(util::trim_unicode(settings.provider));
  if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
    return std::make_shared<NoopProvider>();
  ProviderConfig config;
  config.id = id;
  config.base_url = !util::trim_unicode(settings.base_url).empty()
                        ? settings.base_url
                        : (id == "ollama" ? ai_settings::kOllamaBaseUrl : ai_settings::kOpenAiBaseUrl);
  config.model = !util::trim_unicode(settings.model).empty() ? settings.model : ai_settings::kDefaultModel;
  config.api_key = settings.api_key;
  return make_chat_provider(std::move(config));
}

AiHub AiHub::from_env() {
  AiHub hub;
  hub.inner_ = std::make_shared<Inner>();
  hub.inner_->state.settings = settings_from_env();
  hub.inner_->state.provider = build_provider(hub.inner_->state.settings);
  return hub;
}

HubState AiHub::snapshot() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state;
}

bool AiHub::enabled() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state.settings.enabled && inner_->state.provider->id() != "noop";
}

void AiHub::reload(ai_settings::AiSettings next) {
  auto provider = build_provider(next);
  std::shared_ptr<AiProvider> old;
  {
    std::unique_lock lock(inner_->mutex);
    inner_->state.settings = std::move(next);
    old = std::exchange(inner_->state.provider, std::move(provider));
  }
}

}  // namespace kw::ai
