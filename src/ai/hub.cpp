#include "ai/hub.hpp"

#include <mutex>
#include <utility>

namespace kw::ai {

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

AiHub AiHub::from_env() {
  AiHub hub;
  hub.inner_ = std::make_shared<Inner>();
  hub.inner_->state.settings = domain::ai_settings::AiSettings::from_env();
  hub.inner_->state.provider = domain::ai_settings::build_provider(hub.inner_->state.settings);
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

void AiHub::reload(domain::ai_settings::AiSettings settings) {
  auto provider = domain::ai_settings::build_provider(settings);
  std::shared_ptr<AiProvider> old;
  {
    std::unique_lock lock(inner_->mutex);
    inner_->state.settings = std::move(settings);
    old = std::exchange(inner_->state.provider, std::move(provider));
  }
}

}  // namespace kw::ai
