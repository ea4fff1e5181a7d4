#include "presence/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kw::presence::protocol {
namespace {

const PlayerId kId = boost::uuids::string_generator()("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(EventWriter, EachEventIsOneCompactObjectWithItsMembersInOrder) {
  struct Case {
    RoomEvent event;
    std::string_view text;
  } cases[] = {
      {Join{kId, "J\u00f6rg \"J\"\x01", "a", 0, -0.0f, 12, 0.1f, true, "halle-1"},
       R"({"type":"Join","player_id":"0f8fad5b-d9cb-469f-a165-70867728950e","nickname":"Jörg \"J\"\u0001",)"
       R"("avatar_id":"a","x":0.0,"y":-0.0,"z":12.0,"rot_y":0.1,"posed":true,"hall_id":"halle-1"})"},
      {Join{.player_id = kId, .nickname = "Bo", .avatar_id = "r"},
       R"({"type":"Join","player_id":"0f8fad5b-d9cb-469f-a165-70867728950e","nickname":"Bo","avatar_id":"r",)"
       R"("x":0.0,"y":0.0,"z":0.0,"rot_y":0.0,"posed":false,"hall_id":""})"},
      {Leave{kId}, R"({"type":"Leave","player_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {PositionUpdate{kId, 512, -511.75f, 1e-7f, 1000, ""},
       R"({"type":"PositionUpdate","player_id":"0f8fad5b-d9cb-469f-a165-70867728950e","x":512.0,"y":-511.75,)"
       R"("z":1e-7,"rot_y":1000.0,"hall_id":""})"},
      {ChatBubble{kId, "gut_gemacht"},
       R"({"type":"ChatBubble","player_id":"0f8fad5b-d9cb-469f-a165-70867728950e","phrase_id":"gut_gemacht"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_event(c.event), c.text);
}

// The number text of "x" in a written PositionUpdate.
std::string x_text(float x) {
  const std::string s = write_event(PositionUpdate{kId, x, 0, 0, 0, ""});
  const auto from = s.find("\"x\":") + 4;
  return s.substr(from, s.find(',', from) - from);
}

TEST(EventWriter, FloatsAreTheShortestTextThatReadsBackToTheSameValue) {
  struct Case {
    float v;
    std::string_view text;
  } cases[] = {
      {0.0f, "0.0"},      {-0.0f, "-0.0"},   {1.0f, "1.0"},          {12.0f, "12.0"},  {0.1f, "0.1"},
      {-0.5f, "-0.5"},    {1.0f / 3, "0.33333334"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},  {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_text(c.v), c.text) << c.v;

  // Every finite value reads back bit for bit, never with more digits than needed.
  std::mt19937 gen(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = gen();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string t = x_text(v);
    const float back = std::strtof(t.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
  }
}

}  // namespace
}  // namespace kw::presence::protocol
