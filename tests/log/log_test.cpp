// The log filter: directives, levels, and which target prefix decides.
#include <gtest/gtest.h>

#include "log/log.hpp"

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

}  // namespace
}  // namespace kw::test
