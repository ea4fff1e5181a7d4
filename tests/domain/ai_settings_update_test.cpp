// Seeding, loading and updating the advisor settings, on both backends.
#include "domain/ai_settings_update.hpp"

#include <gmock/gmock.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/hub.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_db.hpp"
#include "util/time.hpp"

namespace kw::test::domain_ai_settings_update {
using namespace kw::domain;
using namespace kw::domain::ai_settings;
namespace {

// Checks that the one stored settings row and the settings in force in the hub stay in step, with
// every parameterised test run once per backend. A test first sets the scene: environment()
// replaces the hub, so it has to come before the call under test, and store() writes a row without
// touching the hub. It then drives ensure_seeded() or update() through sync() and reads both sides
// back, the row with stored() and the live settings from the hub. The last test leaves sync()
// aside for the updates and overlaps them on a runtime of its own.
class AiSettingsStoreTest : public StoreTest {
 protected:
  // The settings the environment gives, as start-up builds the hub with them.
  void environment(AiSettings s) { hub = ai::AiHub::with_settings(std::move(s)); }
  // The values are positional: provider, base URL, model, key, system prompt, enabled. Four of
  // them in a row are plain text, so a swap would still compile.
  static AiSettings env_openai(std::string key) {
    return AiSettings{"openai", kOpenAiBaseUrl, kDefaultModel, std::move(key), "", true};
  }

  // A missing row is reported as a failure here, yet the caller still gets a default value to
  // compare, so the optional is never dereferenced while empty.
  AiSettings stored() {
    auto row = sync(db->get_ai_settings());
    EXPECT_TRUE(row);
    return row.value_or(AiSettings{});
  }

  // Writes straight to the table, past the trimming and checks of update(), so a test can set up
  // any row. The hub keeps its old settings until ensure_seeded(), update() or reload() runs.
  void store(AiSettings s) { sync(db->upsert_ai_settings(std::move(s), "2026-01-01T00:00:00+00:00")); }

  // Base URL, model and prompt keep their defaults, and update() takes those from the body, so an
  // update with this body overwrites them. No key and a blank key both mean "keep"; only the clear
  // flag empties it.
  static UpdateAiSettingsBody body(std::string provider, std::optional<std::string> key = std::nullopt,
                                   bool clear = false) {
    UpdateAiSettingsBody b;
    b.enabled = true;
    b.provider = std::move(provider);
    b.api_key = std::move(key);
    b.clear_api_key = clear;
    return b;
  }

  // What an empty environment gives.
  std::shared_ptr<ai::AiHub> hub = ai::AiHub::with_settings(AiSettings{"noop", kOpenAiBaseUrl, kDefaultModel, "", "", false});
};
KW_BOTH_BACKENDS(AiSettingsStoreTest);

TEST_P(AiSettingsStoreTest, FirstStartStoresTheEnvironmentAndLoadsIt) {
  environment(env_openai("sk-topsecret"));
  // The capture has to exist before seeding starts, or the log line checked below would be missed.
  test::LogCapture logs;
  sync(ensure_seeded(db, hub));
  auto row = stored();
  EXPECT_EQ(row.provider, "openai");
  EXPECT_EQ(row.api_key, "sk-topsecret");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(hub->settings().provider, "openai");
  EXPECT_TRUE(hub->enabled());
  auto seeded = logs.matching("seeded ai_settings from environment");
  // ASSERT rather than EXPECT, because the next lines index the first match.
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_NE(seeded[0].find("kompasswerft::domain::ai_settings"), std::string::npos);
  EXPECT_NE(seeded[0].find("provider=\"openai\""), std::string::npos) << seeded[0];
  EXPECT_NE(seeded[0].find("enabled=true"), std::string::npos) << seeded[0];
  // The key must not show up in any captured line, not just in the seeding one.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-topsecret"), std::string::npos) << line;
}

TEST_P(AiSettingsStoreTest, AStoredRowWinsOverTheEnvironment) {
  // The row differs from the environment in provider, model and key, so each check below can tell
  // which of the two won.
  store(AiSettings{"ollama", "", "llama3", "k", "", true});
  environment(env_openai("sk-other"));
  test::LogCapture logs;
  sync(ensure_seeded(db, hub));
  EXPECT_EQ(stored().provider, "ollama");
  EXPECT_EQ(hub->settings().model, "llama3");
  // The snapshot shows the provider really built from the row, not just the settings text copied
  // into the hub.
  EXPECT_EQ(hub->snapshot().provider->id(), "ollama");
  EXPECT_TRUE(logs.matching("seeded ai_settings").empty());
}

TEST_P(AiSettingsStoreTest, UnsetEnvironmentSeedsTheRefusingProvider) {
  // The fixture's default hub is used as it is. Even switched-off settings are written, so a later
  // start finds a row and no longer looks to the environment.
  sync(ensure_seeded(db, hub));
  auto row = stored();
  EXPECT_EQ(row.provider, "noop");
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(hub->snapshot().provider->id(), "noop");
}

TEST_P(AiSettingsStoreTest, DatabaseFailuresAreDbErrors) {
  auto gone = closed();
  try {
    // Both entry points must turn a database failure into AiSettingsError with kind Db. Any other
    // exception type would leave the handler and fail the test.
    sync(ensure_seeded(gone, hub));
    ADD_FAILURE();
  } catch (const AiSettingsError& e) {
    EXPECT_EQ(e.kind(), AiSettingsError::Kind::Db);
  }
  try {
    // The same body is accepted elsewhere with a working database, so this refusal can't come from
    // the input checks.
    sync(update(gone, hub, body("openai")));
    ADD_FAILURE();
  } catch (const AiSettingsError& e) {
    EXPECT_EQ(e.kind(), AiSettingsError::Kind::Db);
  }
}

// The seed and every update write their time stamp as the other stored
// time stamps are written: UTC with the offset "+00:00", never "Z".
TEST_P(AiSettingsStoreTest, TheTimeStampIsWrittenWithTheOffset) {
  // Reads the raw column text, since parsing it first would hide whether the offset was written as
  // "+00:00" or "Z". The row count is checked again before indexing because EXPECT does not stop
  // the lambda.
  const auto written = [&] {
    auto rows = query(*db, db::Sql{"SELECT updated_at FROM ai_settings WHERE id = 1"});
    EXPECT_EQ(rows.size(), 1u);
    return rows.size() == 1 ? rows.row(0).text(0) : std::string();
  };
  const auto expect_now = [](const std::string& at) {
    // The fraction may be absent or have exactly 3, 6 or 9 digits: "12:00:00.123+00:00" matches,
    // "12:00:00.12+00:00" and "12:00:00Z" do not.
    EXPECT_THAT(at, ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                                            R"((\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\+00:00)"));
    auto instant = util::parse_rfc3339(at);
    ASSERT_TRUE(instant) << at;
    const auto now = util::to_instant(std::chrono::system_clock::now());
    EXPECT_LE(instant->seconds, now.seconds);
    // Allows a minute for a slow run while still catching a fixed or stale time stamp.
    EXPECT_GE(instant->seconds, now.seconds - 60) << at;
  };
  environment(env_openai("sk"));
  sync(ensure_seeded(db, hub));
  const std::string seeded = written();
  expect_now(seeded);
  sync(update(db, hub, body("ollama")));
  const std::string updated = written();
  expect_now(updated);
  // Equal is allowed, as both writes can fall into the same instant. Parsed values are compared
  // because texts with different fraction lengths don't sort by time.
  EXPECT_GE(util::parse_rfc3339(updated), util::parse_rfc3339(seeded));
}

TEST_P(AiSettingsStoreTest, UpdateKeepsReplacesOrClearsTheKey) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool clear;
    std::string stored_key;
  };
  const Case cases[] = {
      {"absent keeps", std::nullopt, false, "sk-old"},
      {"blank keeps", " \t ", false, "sk-old"},
      {"given replaces trimmed", "  sk-new  ", false, "sk-new"},
      {"clear wins over a new key", "sk-new", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the old key, so none depends on the one before. In the first
    // case the hub still has an empty key, which shows that a kept key comes from the row and not
    // from the hub.
    store(AiSettings{"openai", "", "", "sk-old", "", true});
    auto next = sync(update(db, hub, body("openai", c.key, c.clear)));
    EXPECT_EQ(next.api_key, c.stored_key);
    EXPECT_EQ(stored().api_key, c.stored_key);
    EXPECT_EQ(hub->settings().api_key, c.stored_key);
    // The public form tells only whether a key is set, so it must turn false once the key is
    // cleared.
    EXPECT_EQ(next.to_public().api_key_set, !c.stored_key.empty());
  }
}

TEST_P(AiSettingsStoreTest, UpdateTakesEveryOtherSettingFromTheBody) {
  store(AiSettings{"openai", "https://old/v1", "old", "sk", "old prompt", true});
  UpdateAiSettingsBody b;
  b.enabled = false;
  // The provider is trimmed and lower-cased before it is stored: "  OpenRouter " becomes
  // "openrouter". URL and model are only trimmed.
  b.provider = "  OpenRouter ";
  b.base_url = "  https://openrouter.example/api/v1  ";
  b.model = "  m-2 ";
  // The prompt is free text and has to come back byte for byte, outer blanks and line breaks
  // included.
  b.system_prompt = "\n  Sei kurz.  \n";
  auto next = sync(update(db, hub, b));
  auto row = stored();
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.provider, "openrouter");
  EXPECT_EQ(row.base_url, "https://openrouter.example/api/v1");
  EXPECT_EQ(row.model, "m-2");
  EXPECT_EQ(row.system_prompt, "\n  Sei kurz.  \n");
  EXPECT_EQ(next.system_prompt, row.system_prompt);
  // Off puts the refusing provider in force.
  EXPECT_EQ(hub->snapshot().provider->id(), "noop");
  EXPECT_FALSE(hub->enabled());
}

TEST_P(AiSettingsStoreTest, UpdateWithoutARowStartsFromTheEnvironment) {
  environment(env_openai("sk-env"));
  // With no row to build on, the hub's settings are the base, so a body without a key keeps the
  // environment's key instead of storing an empty one.
  auto next = sync(update(db, hub, body("openai")));
  EXPECT_EQ(next.api_key, "sk-env");
  EXPECT_EQ(stored().api_key, "sk-env");
}

TEST_P(AiSettingsStoreTest, RefusedUpdatesChangeNothing) {
  store(AiSettings{"openai", "", "m", "sk", "", true});
  // Brings the hub in line with the row first; otherwise its model would still be the default and
  // the check after each refusal would fail.
  hub->reload(stored());
  struct Case {
    std::string provider, base_url, message;
    // Most cases carry this otherwise acceptable model and key, so a refused update that was
    // applied in part would show up as "changed".
    std::string model = "changed";
    std::string key = "sk-new";
  };
  const std::string url_text =
      "base_url must be empty or an absolute http or https URL without user info, query or fragment";
  // Lengths count characters: 512 letters plus one umlaut make 513 and are refused. The long URL
  // has 10 + 2040 = 2050 characters, above 2048. Control characters include DEL and U+0085, and
  // they stand inside the text, where trimming can't remove them.
  const Case cases[] = {
      {" \t", "", "provider required"},
      {"", "https://x/v1", "provider required"},
      {"openai", "file:///etc/passwd", url_text},
      {"openai", "ftp://x/v1", url_text},
      {"openai", "https://user:pw@x/v1", url_text},
      {"openai", "https://x/v1?model=evil", url_text},
      {"openai", "https://x/v1#frag", url_text},
      {"openai", "x/v1", url_text},
      {"openai", "https:///v1", url_text},
      {"openai", "https://x/v1\nHost: y", url_text},
      {"openai", "https://x/" + std::string(2040, 'v'), "base_url must be at most 2048 characters"},
      {"openai", "", "api_key must not contain control characters", "changed", "sk-1\r\nX-Evil: 1"},
      {"openai", "", "api_key must not contain control characters", "changed", "sk\x7f"},
      {"openai", "", "api_key must not contain control characters", "changed", "sk\u0085x"},
      {"openai", "", "api_key must be at most 512 characters", "changed", std::string(513, 'k')},
      {"openai", "", "model must not contain control characters", "gpt\tmini"},
      {"openai", "", "model must be at most 512 characters", std::string(512, 'm') + "\u00e4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base_url);
    auto b = body(c.provider, c.key);
    b.base_url = c.base_url;
    b.model = c.model;
    try {
      sync(update(db, hub, b));
      ADD_FAILURE();
    } catch (const AiSettingsError& e) {
      EXPECT_EQ(e.kind(), AiSettingsError::Kind::BadRequest);
      EXPECT_EQ(e.message(), c.message);
    }
    // Checked after every case, so a partial write is pinned to the case that caused it.
    EXPECT_EQ(stored().model, "m");
    EXPECT_EQ(hub->settings().model, "m");
  }
}

TEST_P(AiSettingsStoreTest, TextsAtTheirBoundsAreStored) {
  // The blank and the line break around the 512 letters are trimmed before the length is measured;
  // counted with them, the key would be too long.
  auto b = body("openai", " " + std::string(512, 'k') + "\n");
  // 511 letters and one umlaut are 512 characters but 513 bytes in UTF-8, so a limit counted in
  // bytes would refuse this model.
  b.model = std::string(511, 'm') + "\u00e4";
  b.base_url = "https://x/" + std::string(2038, 'v');
  sync(update(db, hub, b));
  EXPECT_EQ(stored().api_key, std::string(512, 'k'));
  EXPECT_EQ(stored().model, b.model);
  EXPECT_EQ(stored().base_url.size(), 2048u);
}

TEST(BaseUrlRule, AcceptsPlainHttpAndHttpsTargets) {
  // Covers the forms a stricter check might wrongly refuse: no URL at all, an upper-case scheme, a
  // bracketed IPv6 host with a port, and repeated trailing slashes.
  for (const char* ok : {"", "http://127.0.0.1:11434/v1", "https://api.openai.com/v1", "HTTPS://Example.org",
                         "https://[::1]:8443/v1/", "http://h/v1//"})
    EXPECT_TRUE(is_acceptable_base_url(ok)) << ok;
}

TEST_P(AiSettingsStoreTest, OverlappingUpdatesLeaveRowAndHubAgreeing) {
  namespace asio = boost::asio;
  runtime::Runtime rt(1);
  // The captures live in the closure, not in the coroutine frame. The closure is a temporary that
  // lasts until this statement ends, so the coroutine has to finish within run().
  rt.run([&]() -> runtime::Task<void> {
    auto loop = co_await asio::this_coro::executor;
    int left = 12;
    // The timer serves as a signal: it is set never to expire by itself, and the last completion
    // cancels it to wake the waiter.
    asio::steady_timer all_done(loop, asio::steady_timer::time_point::max());
    for (int i = 0; i < 12; ++i) {
      auto b = body("openai", "sk");
      b.model = "m-" + std::to_string(i);
      // The handlers refer to the counter and the timer in this coroutine's frame, so the frame
      // must not end before all twelve have completed.
      asio::co_spawn(loop, update(db, hub, b), [&](std::exception_ptr e, AiSettings) {
        if (e) ADD_FAILURE() << "an update failed";
        if (--left == 0) all_done.cancel();
      });
    }
    // Cancelling ends the wait with an error code. Taken as a tuple it comes back as a value;
    // otherwise it would be thrown and fail the test.
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }());
  // Which of the twelve models wins is left open. What counts is that row, hub settings and the
  // built provider name the same one, which would break if one update's write and reload could
  // interleave with another's.
  EXPECT_EQ(hub->settings().model, stored().model);
  EXPECT_EQ(hub->snapshot().provider->model(), stored().model);
}

}  // namespace
}  // namespace kw::test::domain_ai_settings_update
