#include "ai/hub.hpp"

#include <mutex>
#include <utility>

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

AiHub AiHub::with_settings(ai_settings::AiSettings settings) {
  AiHub hub;
  hub.inner_ = std::make_shared<Inner>();
  hub.inner_->state.settings = std::move(settings);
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
