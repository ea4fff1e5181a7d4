// The log filter: directives, levels, and which target prefix decides; the
// lines of events that come in floods.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace kw::test {
using namespace kw::log;
namespace {

TEST(Filter, TheLongestMatchingTargetPathDecides) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"info", "kompasswerft::api", Level::Info},
      {" WARN ", "kompasswerft::api", Level::Warn},
      {"off", "kompasswerft", Level::Off},
      {"kompasswerft::api=debug,warn", "kompasswerft::api", Level::Debug},
      {"kompasswerft::api=debug,warn", "kompasswerft::api::auth", Level::Debug},
      {"kompasswerft::api=debug,warn", "kompasswerft::apis", Level::Warn},  // only whole path parts match
      {"kompasswerft::api=debug,warn", "kompasswerft", Level::Warn},
      {"kompasswerft=error,kompasswerft::db=trace", "kompasswerft::db::pool", Level::Trace},
      {"kompasswerft::db=trace,kompasswerft=error", "kompasswerft::db::pool", Level::Trace},
      {"kompasswerft=error,kompasswerft::db=trace", "kompasswerft::api", Level::Error},
      {"kompasswerft=error,kompasswerft::db=trace", "other", Level::Info},
      {"kompasswerft::http", "kompasswerft::http::trace", Level::Trace},  // a bare target takes everything
      {"kompasswerft::http", "kompasswerft::api", Level::Info},
      {"a=info,a=error", "a", Level::Error},  // the later of two equal prefixes
      {" kompasswerft::api = Debug , error ", "kompasswerft::api", Level::Debug},
  };
  for (const auto& c : cases) {
    Filter f;
    ASSERT_TRUE(Filter::parse(c.directives, f)) << c.directives;
    EXPECT_EQ(f.level_for(c.target), c.level) << c.directives << " for " << c.target;
  }
}

TEST(Filter, TextsThatDoNotParseLeaveTheFilterAlone) {
  for (const char* text : {"", " , ,", "=debug", "kompasswerft=loud", "a=info,=warn"}) {
    Filter f;
    f.fallback = Level::Error;
    EXPECT_FALSE(Filter::parse(text, f)) << '"' << text << '"';
    EXPECT_EQ(f.fallback, Level::Error) << text;
    EXPECT_TRUE(f.targets.empty()) << text;
  }
}

// The first event of a cause is written, the rest of it at most once per
// interval with the count of those left out; a cause quiet for an interval
// starts again with a plain line, and causes never share a count.
TEST(Repeats, FirstLineThenOneCountedLinePerIntervalPerCause) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::milliseconds at;
    const char* cause;
    const char* line;  // the fields written, or nullptr when none is
  };
  const Step steps[] = {
      {0ms, "down", "cause=\"down\""},
      {100ms, "down", nullptr},
      {200ms, "other", "cause=\"other\""},
      {5'000ms, "other", nullptr},
      {9'999ms, "down", nullptr},
      {10'000ms, "down", "cause=\"down\" suppressed=2"},
      {10'001ms, "down", nullptr},
      {12'000ms, "other", "cause=\"other\" suppressed=1"},
      {20'000ms, "down", "cause=\"down\" suppressed=1"},
      {30'000ms, "down", "cause=\"down\""},  // quiet for the interval: new again
      {30'500ms, "down", nullptr},
      {60'000ms, "down", "cause=\"down\" suppressed=1"},  // a quiet spell loses no count
  };
  LogCapture logs;
  Repeats::Clock::time_point now{};
  Repeats repeats([&] { return now; });
  for (const auto& step : steps) {
    now = Repeats::Clock::time_point{} + step.at;
    const auto before = logs.lines().size();
    repeats.emit(Level::Error, "kompasswerft::test", "failed", step.cause, {str("cause", step.cause)});
    const auto lines = logs.lines();
    if (!step.line) {
      EXPECT_EQ(lines.size(), before) << step.at.count() << " ms";
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1) << step.at.count() << " ms";
    EXPECT_TRUE(lines.back().ends_with(std::string("ERROR kompasswerft::test: failed ") + step.line))
        << step.at.count() << " ms: " << lines.back();
  }
}

TEST(Repeats, ANewSinkAndPushedOutCausesStartAfresh) {
  Repeats::Clock::time_point now{};
  Repeats repeats([&] { return now; });
  auto emit = [&](const std::string& cause) { repeats.emit(Level::Warn, "t", "m", cause, {}); };
  {
    LogCapture first;
    emit("a");
    emit("a");
    EXPECT_EQ(first.lines().size(), 1u);
  }
  LogCapture second;
  emit("a");
  EXPECT_EQ(second.lines().size(), 1u) << "a test's capture sees the first line of its own";
  // More causes than are remembered push out the one quiet longest.
  for (std::size_t i = 0; i < Repeats::kCauses; ++i) emit("cause " + std::to_string(i));
  EXPECT_EQ(second.lines().size(), 1 + Repeats::kCauses);
  emit("a");
  EXPECT_EQ(second.lines().size(), 2 + Repeats::kCauses);
  emit("cause " + std::to_string(Repeats::kCauses - 1));
  EXPECT_EQ(second.lines().size(), 2 + Repeats::kCauses);
}

}  // namespace
}  // namespace kw::test
