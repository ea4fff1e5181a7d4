#pragma once
// The advisor hub: the settings in force and the provider built from them,
// replaced together under one lock so readers never see a mix.
#include <memory>
#include <shared_mutex>
#include <string>

#include "domain/ai_settings.hpp"

namespace kw::ai {

class AiProvider {
 public:
  virtual ~AiProvider() = default;
  virtual std::string id() const = 0;
};

// Refuses every request as not configured.
class NoopProvider final : public AiProvider {
 public:
  std::string id() const override { return "noop"; }
};

struct ProviderConfig {
  std::string id;
  std::string base_url;
  std::string model;
  std::string api_key;
};

// An OpenAI-style chat-completions client for the configuration.
std::shared_ptr<AiProvider> make_chat_provider(ProviderConfig config);

// The provider for the settings: the one that refuses every request when the
// advisor is off or the provider id is not supported.
std::shared_ptr<AiProvider> build_provider(const domain::ai_settings::AiSettings& settings);

struct HubState {
  domain::ai_settings::AiSettings settings;
  std::shared_ptr<AiProvider> provider;
};

class AiHub {
 public:
  static AiHub with_settings(domain::ai_settings::AiSettings settings);

  // A consistent copy of settings and provider handle.
  HubState snapshot() const;
  bool enabled() const;
  // Builds the provider first; the lock covers only the replacement.
  void reload(domain::ai_settings::AiSettings settings);

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    HubState state;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace kw::ai
