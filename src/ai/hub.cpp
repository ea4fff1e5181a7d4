/*
 * Turns advisor settings into a provider and replaces both as one state while requests are
 * running. The constructor builds the first state from the environment. After that a caller takes
 * a number from begin_load, reads its settings and passes both to reload. Readers copy what they
 * need under a shared lock and work on the copy.
 */
#include "ai/hub.hpp"

#include <mutex>
#include <utility>

#include "util/text.hpp"

namespace kw::ai {

namespace ai_settings = domain::ai_settings;

std::shared_ptr<const AiProvider> build_provider(const ai_settings::AiSettings& settings, const ai_settings::ProxySettings& proxies) {
  if (!settings.enabled) return std::make_shared<NoopProvider>();
  auto id = util::ascii_lower(util::trim_unicode(settings.provider));
  if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
    return std::make_shared<NoopProvider>();
  // A blank URL gives kOllamaBaseUrl for "ollama" and kOpenAiBaseUrl for the other ids. The id
  // must be tested here, before it is moved into the call below.
  std::string base_url = !ai_settings::is_blank(settings.base_url)
                             ? settings.base_url
                             : (id == "ollama" ? ai_settings::kOllamaBaseUrl : ai_settings::kOpenAiBaseUrl);
  std::string model = !ai_settings::is_blank(settings.model) ? settings.model : ai_settings::kDefaultModel;
  return OpenAiCompatibleProvider::with_timeout(std::move(id), std::move(model), std::move(base_url),
                                                settings.api_key, std::chrono::seconds(30), proxies);
}

std::shared_ptr<AiHub> AiHub::with_settings(ai_settings::AiSettings environment, ai_settings::ProxySettings proxies) {
  return std::make_shared<AiHub>(std::move(environment), std::move(proxies));
}

AiHub::AiHub(ai_settings::AiSettings environment, ai_settings::ProxySettings proxies)
    : environment_(environment), proxies_(std::move(proxies)) {
  // The initializer list has already copied the argument into environment_, so it can be moved
  // from here.
  state_.settings = std::move(environment);
  state_.provider = build_provider(state_.settings, proxies_);
}

HubState AiHub::snapshot() const {
  std::shared_lock lock(mutex_);
  return state_;
}

domain::ai_settings::AiSettings AiHub::settings() const {
  std::shared_lock lock(mutex_);
  return state_.settings;
}

bool AiHub::enabled() const {
  std::shared_lock lock(mutex_);
  // Both tests are needed: settings that are switched on but name an unsupported provider still
  // get the refusing one.
  return state_.settings.enabled && state_.provider->id() != "noop";
}

Task<ChatCompletion> AiHub::complete(ChatRequest request) const {
  // The inner scope releases the lock before co_await. A coroutine may resume on another thread,
  // and a shared_mutex must be unlocked by the thread that locked it.
  std::shared_ptr<const AiProvider> provider;
  {
    std::shared_lock lock(mutex_);
    provider = state_.provider;
  }
  auto completion = co_await provider->complete(std::move(request));
  co_return completion;
}

std::uint64_t AiHub::begin_load() {
  std::unique_lock lock(mutex_);
  // The first number is 1, above the initial load_in_force_ of 0, so the first load is accepted.
  return ++loads_begun_;
}

void AiHub::reload(domain::ai_settings::AiSettings settings, std::uint64_t load) {
  auto provider = build_provider(settings, proxies_);
  std::shared_ptr<const AiProvider> old;
  {
    std::unique_lock lock(mutex_);
    // If loads 1 and 2 overlap and 2 arrives first, load_in_force_ is 2 and load 1 returns here,
    // dropping the provider it built.
    if (load <= load_in_force_) return;
    load_in_force_ = load;
    state_.settings = std::move(settings);
    old = std::exchange(state_.provider, std::move(provider));
  }
  // `old` is released here, outside the lock; calls holding a copy finish on it.
}

}  // namespace kw::ai
