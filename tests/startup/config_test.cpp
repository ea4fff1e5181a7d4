#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "startup/config.hpp"
#include "support/env_guard.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace kw::startup {
namespace {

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
        ADD_FAILURE() << "accepted " << *c.value;
      } catch (const util::Error& e) {
        auto trimmed = *c.value;
        EXPECT_EQ(e.message(), "invalid BIND_ADDR: " + trimmed);
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "invalid socket address syntax");
      }
    }
  }
}

TEST(Readers, TrimAndDefault) {
  test::EnvGuard env;
  env.set("DATABASE_URL", "  ");
  env.set("PROGRESS_HMAC_SECRET", "  key with blanks\u00a0 ");
  env.set("SCENES_DIR", std::nullopt);
  EXPECT_EQ(Config::from_env().database_url, "sqlite:kompasswerft.db");
  EXPECT_EQ(Config::from_env().progress_secret, "key with blanks");
  EXPECT_EQ(Config::from_env().scenes_dir, "./data/scenes");
  env.set("PROGRESS_HMAC_SECRET", " \t ");
  EXPECT_EQ(Config::from_env().progress_secret, std::nullopt);
  env.set("DATABASE_URL", "\xff\xfe");  // not UTF-8: unset
  EXPECT_EQ(Config::from_env().database_url, "sqlite:kompasswerft.db");
}

TEST(DotEnv, CallerEnvironmentWins) {
  test::EnvGuard env;
  env.set("KW_T_SET", "outer");
  env.set("KW_T_EMPTY", "");
  env.set("KW_T_NEW", std::nullopt);
  env.set("KW_T_QUOTED", std::nullopt);
  env.set("KW_T_AFTER", std::nullopt);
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
  env.set("KOMPASSWERFT_LOG", "kompasswerft=loud");
  env.set("NO_COLOR", "1");
  auto c = Config::from_env();
  EXPECT_EQ(c.log_filter.fallback, log::Level::Info);
  EXPECT_TRUE(c.log_filter.targets.empty());
  EXPECT_FALSE(c.log_color);

  env.set("KOMPASSWERFT_LOG", "warn,kompasswerft::api=debug");
  env.set("NO_COLOR", "");
  c = Config::from_env();
  EXPECT_EQ(c.log_filter.level_for("kompasswerft::api::auth"), log::Level::Debug);
  EXPECT_EQ(c.log_filter.level_for("kompasswerft::db"), log::Level::Warn);
  EXPECT_TRUE(c.log_color);
}

TEST(DirFromEnv, TakesTheValueAsSet) {
  namespace fs = std::filesystem;
  ::setenv("KW_TEST_DIR", " spaced ", 1);
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), fs::path(" spaced "));
  ::setenv("KW_TEST_DIR", "", 1);
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), std::nullopt);
  ::unsetenv("KW_TEST_DIR");
  EXPECT_EQ(dir_from_env("KW_TEST_DIR"), std::nullopt);
}

}  // namespace
}  // namespace kw::startup
