/*
 * Pins down how web origins are reduced to a canonical form, how an Origin header is matched
 * against a configured lock, and how the configured origin is chosen from two optional settings.
 * The first two are tables of input and result. The last also checks the error raised for a bad
 * setting, because its text has to tell the operator which variable to correct.
 */
#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "util/error.hpp"
#include "web_origin.hpp"

namespace kw::test {
using namespace kw::web_origin;
namespace {

TEST(CanonicalOrigin, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  // The scheme is lowercased but the host keeps its case. A port goes when it is empty or the
  // default of its own scheme, so :80 stays on https and :443 stays on http. Surrounding blanks,
  // user info, path and query are dropped, while IPv6 brackets stay. A missing scheme or host,
  // another scheme, or a port above 65535 gives nullopt.
  const Case cases[] = {
      {"https://example.org/some/path?q=1", "https://example.org"},
      {"  HTTPS://Example.org:443  ", "https://Example.org"},
      {"http://example.org:80", "http://example.org"},
      {"https://example.org:80", "https://example.org:80"},
      {"http://example.org:443", "http://example.org:443"},
      {"http://example.org:8080/app", "http://example.org:8080"},
      {"http://user:pw@example.org", "http://example.org"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"http://example.org:", "http://example.org"},
      {"example.org", std::nullopt},
      {"example.org:8080", std::nullopt},
      {"/path", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://example.org:99999", std::nullopt},
      {"http://exa mple.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_origin(c.text), c.origin) << c.text;
}

TEST(HeaderAllowed, Table) {
  const std::optional<std::string> lock = "https://schule.example";
  struct Case {
    std::optional<std::string> lock;
    std::optional<std::string> origin;
    bool allowed;
  };
  // Without a lock even a foreign origin passes. With one, a missing or blank header still passes,
  // but "null" in either spelling does not. A trailing slash or :443 makes no difference to the
  // match, whereas scheme and host case do.
  const Case cases[] = {
      {std::nullopt, "https://evil.example", true},
      {lock, std::nullopt, true},
      {lock, "   ", true},
      {lock, "null", false},
      {lock, "NuLl", false},
      {lock, "https://schule.example", true},
      {lock, "https://schule.example/", true},
      {lock, "https://schule.example:443", true},
      {lock, "http://schule.example", false},
      {lock, "https://SCHULE.example", false},
      {lock, "garbage", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header_allowed(c.lock, c.origin), c.allowed) << c.origin.value_or("<none>");
}

// The first argument is WEB_ORIGIN and the second PUBLIC_BASE_URL. With neither set the result is
// empty, and the fallback is reduced to its origin too, so /start disappears.
TEST(Resolve, PrefersWebOriginAndNamesTheVariable) {
  EXPECT_EQ(resolve(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve(std::nullopt, "https://schule.example/start"), "https://schule.example");

  // ADD_FAILURE is reached when resolve() returns instead of throwing; it records the failure
  // without throwing, so the catch block is not entered.
  try {
    resolve(std::nullopt, "schule.example");
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("invalid PUBLIC_BASE_URL: schule.example (need an http(s) origin like https://"))
        << e.message();
    EXPECT_TRUE(e.causes().empty());
  }

  // An invalid first variable is an error even with a valid fallback.
  try {
    resolve("ws://x", "https://ok.example");
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("invalid WEB_ORIGIN: ws://x (")) << e.message();
  }
}

}  // namespace
}  // namespace kw::test
