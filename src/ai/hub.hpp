#pragma once
// The advisor hub: the settings in force and the provider built from them,
// replaced together under one lock so readers never see a mix. The lock is
// held only to copy or swap; no call of the service ever runs under it.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "ai/provider.hpp"
#include "domain/ai_settings.hpp"

namespace kw::ai {

// The provider for the settings: the one that refuses every request when the
// advisor is off or the provider id is not supported, else a chat-completions
// client with a 30 s time-out through the given proxies. Never fails.
std::shared_ptr<const AiProvider> build_provider(const domain::ai_settings::AiSettings& settings,
                                                 const domain::ai_settings::ProxySettings& proxies = {});

struct HubState {
  domain::ai_settings::AiSettings settings;
  std::shared_ptr<const AiProvider> provider;
};

class AiHub {
 public:
  // In force until the first load; they also stand in for a missing row.
  // Every provider the hub builds goes through `proxies`.
  static std::shared_ptr<AiHub> with_settings(domain::ai_settings::AiSettings environment,
                                              domain::ai_settings::ProxySettings proxies = {});
  AiHub(domain::ai_settings::AiSettings environment, domain::ai_settings::ProxySettings proxies);

  // The settings the hub was built with (the environment's), never changed.
  const domain::ai_settings::AiSettings& environment() const noexcept { return environment_; }

  // A consistent copy of settings and provider handle.
  HubState snapshot() const;
  domain::ai_settings::AiSettings settings() const;
  // The advisor is on and its provider is a real one.
  bool enabled() const;
  // One call of the provider in force; its handle is copied first, so a
  // reload during the call does not wait for it. Throws AiError.
  Task<ChatCompletion> complete(ChatRequest request) const;

  // Loads are numbered when they begin (before their settings are read);
  // reload() puts in force only a load newer than the one in force, so
  // overlapping loads end with the settings the newest one read.
  std::uint64_t begin_load();
  // Builds the provider first; the lock covers only the replacement.
  void reload(domain::ai_settings::AiSettings settings, std::uint64_t load);
  void reload(domain::ai_settings::AiSettings settings) { reload(std::move(settings), begin_load()); }

 private:
  const domain::ai_settings::AiSettings environment_;
  const domain::ai_settings::ProxySettings proxies_;
  mutable std::shared_mutex mutex_;
  HubState state_;
  std::uint64_t loads_begun_ = 0;    // under mutex_
  std::uint64_t load_in_force_ = 0;  // under mutex_
};

}  // namespace kw::ai
