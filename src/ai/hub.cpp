#include "ai/hub.hpp"

#include <mutex>
#include <utility>

#include "util/text.hpp"

namespace kw::ai {

namespace ais = domain::ai_settings;

std::shared_ptr<const AiProvider> build_provider(const ais::AiSettings& settings, const ais::ProxySettings& proxies) {
  if (!settings.enabled) return std::make_shared<NoopProvider>();
  auto id = util::ascii_lower(util::trim_unicode(settings.provider));
  if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
    return std::make_shared<NoopProvider>();
  std::string base_url = !ais::is_blank(settings.base_url)
                             ? settings.base_url
                             : (id == "ollama" ? ais::kOllamaBaseUrl : ais::kOpenAiBaseUrl);
  std::string model = !ais::is_blank(settings.model) ? settings.model : ais::kDefaultModel;
  return OpenAiCompatibleProvider::with_timeout(std::move(id), std::move(model), std::move(base_url),
                                                settings.api_key, std::chrono::seconds(30), proxies);
}

AiHub AiHub::with_settings(ais::AiSettings environment, ais::ProxySettings proxies) {
  AiHub hub;
  hub.inner_ = std::make_shared<Inner>();
  hub.inner_->environment = environment;
  hub.inner_->proxies = std::move(proxies);
  hub.inner_->state.settings = std::move(environment);
  hub.inner_->state.provider = build_provider(hub.inner_->state.settings, hub.inner_->proxies);
  return hub;
}

HubState AiHub::snapshot() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state;
}

domain::ai_settings::AiSettings AiHub::settings() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state.settings;
}

bool AiHub::enabled() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state.settings.enabled && inner_->state.provider->id() != "noop";
}

Task<ChatCompletion> AiHub::complete(ChatRequest request) const {
  std::shared_ptr<const AiProvider> provider;
  {
    std::shared_lock lock(inner_->mutex);
    provider = inner_->state.provider;
  }
  auto completion = co_await provider->complete(std::move(request));
  co_return completion;
}

std::uint64_t AiHub::begin_load() const {
  std::unique_lock lock(inner_->mutex);
  return ++inner_->loads_begun;
}

void AiHub::reload(domain::ai_settings::AiSettings settings, std::uint64_t load) {
  auto provider = build_provider(settings, inner_->proxies);
  std::shared_ptr<const AiProvider> old;
  {
    std::unique_lock lock(inner_->mutex);
    if (load <= inner_->load_in_force) return;
    inner_->load_in_force = load;
    inner_->state.settings = std::move(settings);
    old = std::exchange(inner_->state.provider, std::move(provider));
  }
  // `old` is released here, outside the lock; calls holding a copy finish on it.
}

}  // namespace kw::ai
