/*
 * Writes environment variables through EnvGuard, reads them back with Config::from_env and
 * compares the parsed values, the defaults and the exact error texts. Config::from_env reads the
 * environment afresh on each call, so a test can change a variable and build another Config to see
 * the effect. Checks on the bind address, proxy list and key bound are made by functions that take
 * the finished Config and throw util::Error. The AI cases go one step further and hand the
 * settings to a hub, to see which provider results. The environment belongs to the whole process,
 * so each test sets or clears the variables it depends on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ai/hub.hpp"
#include "ai/provider.hpp"
#include "startup/config.hpp"
#include "support/env_guard.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace kw::test {
using namespace kw::startup;
namespace {

// A blank value counts as unset and gives the default, and blanks around an address are dropped.
// Host names, a bare port, a missing port, a port above 65535 and an IPv6 address without brackets
// are all refused, while port 0 is accepted.
TEST(BindAddr, AcceptsSocketAddressesOnly) {
  struct Case {
    std::optional<std::string> value;
    const char* shown;  // nullptr: rejected
  };
  const Case cases[] = {
      {std::nullopt, "0.0.0.0:8080"},
      {"   ", "0.0.0.0:8080"},
      {" 127.0.0.1:9000 \t", "127.0.0.1:9000"},
      {"[::]:8080", "[::]:8080"},
      {"[::1]:0", "[::1]:0"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"localhost:8080", nullptr},
      {"8080", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"::1:80", nullptr},
      {"1.2.3:80", nullptr},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("BIND_ADDR", c.value);
    if (c.shown) {
      EXPECT_EQ(bind_addr(Config::from_env()).to_string(), c.shown) << c.value.value_or("<unset>");
    } else {
      try {
        bind_addr(Config::from_env());
        // Dereferencing is fine here because the unset row expects an address and so never enters
        // this branch.
        ADD_FAILURE() << "accepted " << *c.value;
      } catch (const util::Error& e) {
        // Rejected rows are written without surrounding blanks, so the value as set equals the
        // text quoted in the message.
        auto trimmed = *c.value;
        EXPECT_EQ(e.message(), "invalid BIND_ADDR: " + trimmed);
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "invalid socket address syntax");
      }
    }
  }
}

TEST(ClientLimits, TrustedProxiesAndTheKeyBoundAreCheckedAtStartUp) {
  struct Case {
    std::optional<std::string> proxies, max_keys;
    std::size_t networks, keys;
    std::string error;  // empty: accepted
    std::string cause;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 20000, "", ""},
      {" 127.0.0.1 , 10.0.0.0/8,::1 ", " 50 ", 3, 50, "", ""},
      {"192.168.0.0/16,2001:db8::/32", "1", 2, 1, "", ""},
      {"127.0.0.1,proxy.local", std::nullopt, 0, 0, "invalid TRUSTED_PROXIES: proxy.local",
       "not an IP address or CIDR block"},
      {"10.0.0.0/33", std::nullopt, 0, 0, "invalid TRUSTED_PROXIES: 10.0.0.0/33", "not an IP address or CIDR block"},
      {std::nullopt, "0", 0, 0, "invalid RATE_LIMIT_MAX_KEYS: 0", ""},
      {std::nullopt, "20k", 0, 0, "invalid RATE_LIMIT_MAX_KEYS: 20k", ""},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("TRUSTED_PROXIES", c.proxies);
    env.set("RATE_LIMIT_MAX_KEYS", c.max_keys);
    // Stays outside the try block: reading the environment must not throw on these values, only
    // the two readers below may.
    auto config = Config::from_env();
    try {
      EXPECT_EQ(trusted_proxies(config).size(), c.networks) << c.proxies.value_or("<unset>");
      EXPECT_EQ(rate_limit_max_keys(config), c.keys) << c.max_keys.value_or("<unset>");
      // Reached only when neither reader threw, so a row that expects an error fails here.
      EXPECT_TRUE(c.error.empty()) << "accepted, expected " << c.error;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.message(), c.error);
      // The rows with a bad key bound leave the cause empty, which means it is not checked, not
      // that there is none.
      if (!c.cause.empty()) {
        EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
      }
    }
  }
}

TEST(Readers, TrimAndDefault) {
  test::EnvGuard env;
  env.set("DATABASE_URL", "  ");
  // Trimming covers the non-breaking space U+00A0 as well as ASCII blanks, and leaves the blanks
  // inside the key alone.
  env.set("PROGRESS_HMAC_SECRET", "  key with blanks\u00a0 ");
  env.set("SCENES_DIR", std::nullopt);
  EXPECT_EQ(Config::from_env().database_url, "sqlite:kompasswerft.db");
  EXPECT_EQ(Config::from_env().progress_secret, "key with blanks");
  EXPECT_EQ(Config::from_env().scenes_dir, "./data/scenes");
  // A secret of nothing but blanks becomes nullopt, not an empty string, so callers can tell that
  // no key was given.
  env.set("PROGRESS_HMAC_SECRET", " \t ");
  EXPECT_EQ(Config::from_env().progress_secret, std::nullopt);
  env.set("DATABASE_URL", "\xff\xfe");  // not UTF-8: unset
  EXPECT_EQ(Config::from_env().database_url, "sqlite:kompasswerft.db");
}

TEST(DotEnv, CallerEnvironmentWins) {
  test::EnvGuard env;
  env.set("KW_T_SET", "outer");
  // An empty value still counts as set by the caller, so the file must not replace it.
  env.set("KW_T_EMPTY", "");
  env.set("KW_T_NEW", std::nullopt);
  env.set("KW_T_QUOTED", std::nullopt);
  env.set("KW_T_AFTER", std::nullopt);
  // The text covers a comment line, an export prefix, a trailing comment and both quote styles.
  // The malformed line is skipped without stopping the lines after it. In double quotes the two
  // characters \n become one line break.
  util::env::apply_dotenv_text(
      "# comment\nKW_T_SET=inner\nKW_T_EMPTY=inner\nexport KW_T_NEW=value # trailing\n"
      "this line is malformed\nKW_T_QUOTED=\"a b\\n\"\nKW_T_AFTER='x'\n");
  EXPECT_STREQ(std::getenv("KW_T_SET"), "outer");
  EXPECT_STREQ(std::getenv("KW_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("KW_T_NEW"), "value");
  EXPECT_STREQ(std::getenv("KW_T_QUOTED"), "a b\n");
  EXPECT_STREQ(std::getenv("KW_T_AFTER"), "x");
}

TEST(Readers, LogFilterFallsBackToTheDefaultAndNoColorTurnsColourOff) {
  test::EnvGuard env;
  // "loud" is no level, so the whole filter falls back to Info and no target is kept.
  env.set("KOMPASSWERFT_LOG", "kompasswerft=loud");
  env.set("NO_COLOR", "1");
  auto c = Config::from_env();
  EXPECT_EQ(c.log_filter.fallback, log::Level::Info);
  EXPECT_TRUE(c.log_filter.targets.empty());
  EXPECT_FALSE(c.log_color);

  // A target also covers the modules below it: kompasswerft::api::auth takes Debug from
  // kompasswerft::api, while kompasswerft::db matches no target and takes the general Warn.
  env.set("KOMPASSWERFT_LOG", "warn,kompasswerft::api=debug");
  // An empty NO_COLOR counts as unset, so colour comes back on.
  env.set("NO_COLOR", "");
  c = Config::from_env();
  EXPECT_EQ(c.log_filter.level_for("kompasswerft::api::auth"), log::Level::Debug);
  EXPECT_EQ(c.log_filter.level_for("kompasswerft::db"), log::Level::Warn);
  EXPECT_TRUE(c.log_color);
}

TEST(DirFromEnv, TakesTheValueAsSet) {
  namespace fs = std::filesystem;
  ::setenv("KW_TEST_DIR", " spaced ", 1);
  // Blanks can be part of a directory name, so nothing is trimmed here, unlike in the Config
  // readers; only an empty value counts as unset.
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), fs::path(" spaced "));
  ::setenv("KW_TEST_DIR", "", 1);
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), std::nullopt);
  ::unsetenv("KW_TEST_DIR");
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), std::nullopt);
}

TEST(AiSettingsFromEnv, BuildsTheSettingsAndTheProvider) {
  struct Case {
    const char* name;
    std::optional<std::string> provider, base_url, model, key;
    // Expected settings.
    std::string s_provider, s_base_url, s_model;
    // Describes the settings, not the hub: "mistral" with a key is enabled here, yet the hub falls
    // back to noop.
    bool enabled;
    // Expected provider in force: id, base URL, model (empty for noop).
    std::string p_id, p_base_url = "", p_model = "";
  };
  const std::string openai = "https://api.openai.com/v1";
  const std::string ollama = "http://127.0.0.1:11434/v1";
  const Case cases[] = {
      {"nothing set", {}, {}, {}, {}, "noop", openai, "gpt-4o-mini", false, "noop"},
      {"key without provider", {}, {}, {}, "sk", "noop", openai, "gpt-4o-mini", false, "noop"},
      {"mixed case", "OpenAI", {}, {}, "sk", "openai", openai, "gpt-4o-mini", true, "openai", openai, "gpt-4o-mini"},
      {"ollama without key", "ollama", {}, {}, {}, "ollama", ollama, "gpt-4o-mini", false, "noop"},
      {"ollama with key", "ollama", {}, "llama3", "k", "ollama", ollama, "llama3", true, "ollama", ollama, "llama3"},
      // The default is chosen on the untrimmed text; the provider sees the trimmed id.
      {"leading blank", " ollama", {}, {}, "sk", " ollama", openai, "gpt-4o-mini", true, "ollama", openai,
       "gpt-4o-mini"},
      {"unsupported id", "mistral", {}, {}, "sk", "mistral", openai, "gpt-4o-mini", true, "noop"},
      {"empty base and blank model", "openrouter", "", "  ", "sk", "openrouter", "", "  ", true, "openrouter", openai,
       "gpt-4o-mini"},
      {"trailing slashes", "openai_compatible", "http://h:1/v1//", "m", "sk", "openai_compatible",
       "http://h:1/v1//", "m", true, "openai_compatible", "http://h:1/v1", "m"},
      {"blank key", "openai", {}, {}, "  ", "openai", openai, "gpt-4o-mini", false, "noop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("AI_PROVIDER", c.provider);
    env.set("AI_BASE_URL", c.base_url);
    env.set("AI_MODEL", c.model);
    env.set("AI_API_KEY", c.key);
    auto s = Config::from_env().ai;
    EXPECT_EQ(s.provider, c.s_provider);
    EXPECT_EQ(s.base_url, c.s_base_url);
    EXPECT_EQ(s.model, c.s_model);
    // The key is kept as set, even when blank; a blank key merely leaves the settings disabled.
    EXPECT_EQ(s.api_key, c.key.value_or(""));
    EXPECT_EQ(s.system_prompt, "");
    EXPECT_EQ(s.enabled, c.enabled);

    auto hub = ai::AiHub::with_settings(s);
    auto provider = hub->snapshot().provider;
    EXPECT_EQ(provider->id(), c.p_id);
    EXPECT_EQ(hub->enabled(), c.p_id != "noop");
    // The base URL and model exist only on the real provider, so a failed cast must mean that noop
    // was expected.
    if (auto* real = dynamic_cast<const ai::OpenAiCompatibleProvider*>(provider.get())) {
      EXPECT_EQ(real->base_url(), c.p_base_url);
      EXPECT_EQ(real->model(), c.p_model);
    } else {
      EXPECT_EQ(c.p_id, "noop");
    }
  }
}

TEST(AiProxiesFromEnv, LowerCaseNameFirstAndEmptyUnset) {
  test::EnvGuard env;
  // All eight names are cleared first, since the machine running the test may have proxies of its
  // own.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    env.set(v, std::nullopt);
  auto none = Config::from_env().ai_proxies;
  EXPECT_FALSE(none.http || none.https || none.all || none.no_proxy);
  env.set("http_proxy", "http://lower:1");
  env.set("HTTP_PROXY", "http://upper:1");
  // An empty lower-case variable does not hide the upper-case one, so HTTPS_PROXY is used, with
  // its blanks kept.
  env.set("https_proxy", "");
  env.set("HTTPS_PROXY", " http://upper:2 ");
  env.set("ALL_PROXY", "socks5://a:3");
  env.set("no_proxy", "localhost,127.0.0.1");
  auto p = Config::from_env().ai_proxies;
  EXPECT_EQ(p.http, "http://lower:1");
  EXPECT_EQ(p.https, " http://upper:2 ");
  EXPECT_EQ(p.all, "socks5://a:3");
  EXPECT_EQ(p.no_proxy, "localhost,127.0.0.1");
}

}  // namespace
}  // namespace kw::test
