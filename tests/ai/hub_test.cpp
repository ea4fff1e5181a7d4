// The public view of the settings, the provider they build, and the hub.
#include "ai/hub.hpp"

#include <gtest/gtest.h>

#include "ai/provider.hpp"

namespace kw::test {
using namespace kw::ai;
namespace {

using domain::ai_settings::AiSettings;

TEST(AiSettingsPublicView, ShowsEverythingButTheKey) {
  AiSettings s{"openai", "https://x/v1", "m", "sk-secret", "Prompt", true};
  auto pub = s.to_public();
  EXPECT_TRUE(pub.enabled);
  EXPECT_EQ(pub.provider, "openai");
  EXPECT_EQ(pub.base_url, "https://x/v1");
  EXPECT_EQ(pub.model, "m");
  EXPECT_EQ(pub.system_prompt, "Prompt");
  EXPECT_TRUE(pub.api_key_set);
  // A key made of blanks counts as unset, so the flag turns false although the stored string is
  // not empty.
  s.api_key = " \t";
  EXPECT_FALSE(s.to_public().api_key_set);
}

// The flag and a supported provider are both needed. A switched-on "openrouter" counts without a
// key, while a switched-on "mistral" does not, even with one.
TEST(AiHubTest, EnabledNeedsASupportedProviderButNoKey) {
  auto hub = AiHub::with_settings(AiSettings{"noop", "", "", "", "", false});
  EXPECT_FALSE(hub->enabled());
  hub->reload(AiSettings{"openrouter", "", "", "", "", true});
  EXPECT_TRUE(hub->enabled());
  hub->reload(AiSettings{"mistral", "", "", "sk", "", true});
  EXPECT_FALSE(hub->enabled());
  // An unsupported name still replaces the settings; only enabled() turns false.
  EXPECT_EQ(hub->settings().provider, "mistral");
}

TEST(AiHubTest, OnlyTheNewestLoadStaysInForce) {
  auto hub = AiHub::with_settings(AiSettings{});
  auto older = hub->begin_load();
  auto newer = hub->begin_load();
  // The load begun last finishes first, so the older result, arriving afterwards, has to be
  // dropped although it is the last one handed in.
  hub->reload(AiSettings{"openai", "", "newer", "sk", "", true}, newer);
  hub->reload(AiSettings{"openai", "", "older", "sk", "", true}, older);
  EXPECT_EQ(hub->settings().model, "newer");
  EXPECT_EQ(hub->snapshot().provider->model(), "newer");
}

TEST(AiHubTest, ACallKeepsTheProviderItStartedWith) {
  auto hub = AiHub::with_settings(AiSettings{});
  hub->reload(AiSettings{"openai", "", "first", "sk", "", true});
  // Held across the next reload, which therefore has to swap in a new provider and leave this one
  // unchanged.
  auto held = hub->snapshot().provider;
  hub->reload(AiSettings{"openai", "", "second", "sk", "", true});
  EXPECT_EQ(held->model(), "first");
  EXPECT_EQ(hub->snapshot().provider->model(), "second");
}

}  // namespace
}  // namespace kw::test
