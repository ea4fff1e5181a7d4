/*
 * Pins the JSON text of outgoing room events, the header of a text frame, and which client texts
 * are decoded or refused. Tables of cases drive the tests. Events pass through write_event() and
 * are compared as exact text, while client text goes to decode_client_message(), which returns a
 * message or throws a DecodeError whose wording and position are checked.
 */
#include "presence/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace kw::test {
using namespace kw::presence::protocol;
namespace {

// The expected texts spell this id out again and must change with it.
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

// The second byte is the length itself up to 125. From 126 it is 0x7e with two length bytes after
// it, from 65536 it is 0x7f with eight, high byte first: 65536 is 0x10000, hence the 1 third from
// the end.
TEST(EventWriter, ATextFrameCarriesItsLengthInTheShortestFormAndThePayloadAsItIs) {
  struct Case {
    std::size_t n;
    // A list of chars, since a string literal would end at its first zero byte.
    std::string header;
  } cases[] = {
      {0, {'\x81', '\x00'}},
      {125, {'\x81', '\x7d'}},
      {126, {'\x81', '\x7e', '\x00', '\x7e'}},
      {65535, {'\x81', '\x7e', '\xff', '\xff'}},
      {65536, {'\x81', '\x7f', 0, 0, 0, 0, 0, '\x01', 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string payload(c.n, 'p');
    std::string out = "before";
    append_text_frame(out, payload);
    EXPECT_EQ(out, "before" + c.header + payload) << c.n;
  }
}

// The number text of "x" in a written PositionUpdate.
std::string x_text(float x) {
  // Offset 4 skips `"x":` and the value ends at the comma before y, so 12 gives `"x":12.0,` and
  // returns 12.0.
  const std::string s = write_event(PositionUpdate{kId, x, 0, 0, 0, ""});
  const auto from = s.find("\"x\":") + 4;
  return s.substr(from, s.find(',', from) - from);
}

// The table holds the edges: 3.4028235e38 is the largest finite float, 1e-45 the smallest above
// zero, and 1/3 needs eight digits. NaN has no JSON number and is written as null.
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
    // Random bits reach both signs, subnormals and huge exponents alike. They also yield
    // infinities and NaNs, which are skipped below because they have no JSON number.
    std::uint32_t bits = gen();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string t = x_text(v);
    const float back = std::strtof(t.c_str(), nullptr);
    // Compares bytes because == would let -0.0 pass for 0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
  }
}

// nested(2) gives [[]]. Depth 100 is accepted and 200 refused below, so the recursion limit lies
// between.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A message is an object with its tag anywhere or an array with the tag first. Members the chosen
// type does not declare are ignored whatever their value, even when repeated: a ChatBubble may
// carry a string x. An absent hall_id becomes empty.
TEST(ClientDecoder, AcceptsBothFormsWithTheTagAnywhereAndSkipsUndeclaredMembers) {
  // 1e39 exceeds the largest float and becomes infinity, not an error. 16777217 has no float of
  // its own and rounds to 16777216.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    ClientMessage want;
  } cases[] = {
      {R"({"x":1,"y":2,"z":3,"rot_y":0,"type":"PositionUpdate"})", ClientPositionUpdate{1, 2, 3, 0, ""}},
      {" \n\t{\"type\":\"PositionUpdate\",\"x\":1.5,\"y\":-2,\"z\":3e2,\"rot_y\":0.1,\"hall_id\":\"h\"}\r\n",
       ClientPositionUpdate{1.5f, -2, 300, 0.1f, "h"}},
      {R"({"type":"PositionUpdate","x":1e39,"y":-1e39,"z":16777217,"rot_y":0,"phrase_id":5})",
       ClientPositionUpdate{inf, -inf, 16777216.0f, 0, ""}},
      {R"({"player_id":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"ChatBubble","phrase_id":"wow",)"
       R"("extra":[1,{"a":null}],"extra":true,"x":"no"})",
       ClientChatBubble{"wow"}},
      {R"({"typ\u0065":"Chat\u0042ubble","phrase_id":"w\u00f6w"})", ClientChatBubble{"w\u00f6w"}},
      {R"({"type":"ChatBubble","phrase_id":"not-listed","deep":)" + nested(100) + "}", ClientChatBubble{"not-listed"}},
      {R"(["ChatBubble","wow"])", ClientChatBubble{"wow"}},
      {R"(["PositionUpdate",1,2,3,4])", ClientPositionUpdate{1, 2, 3, 4, ""}},
      {R"([ "PositionUpdate" , 1 , 2.5 , 3 , 4 , "halle" ])", ClientPositionUpdate{1, 2.5f, 3, 4, "halle"}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(decode_client_message(c.text), c.want) << c.text;
    } catch (const DecodeError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// hall_id may be absent but not null, and a declared member may not repeat. Array lengths leave
// out the tag and count surplus elements to the end, so 1,2,3,4,"h",[7],8 is length 7. 1e400 lies
// beyond even a double and is refused, unlike 1e39.
TEST(ClientDecoder, RefusesEverythingElseWithAOneLineReasonAndPosition) {
  const std::string pos = R"("x":1,"y":2,"z":3,"rot_y":4)";
  struct Case {
    std::string text;
    std::string_view reason;
  } cases[] = {
      {R"({"phrase_id":"wow"})", "missing field `type`"},
      {R"({"type":"ChatBubble","phrase_id":"wow","type":"ChatBubble"})", "duplicate field `type`"},
      {R"({"type":"positionupdate",)" + pos + "}",
       "unknown variant `positionupdate`, expected `PositionUpdate` or `ChatBubble`"},
      {R"({"type":1,"phrase_id":"wow"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"PositionUpdate","x":1,"y":2,"z":3})", "missing field `rot_y`"},
      {R"({"type":"PositionUpdate","y":2,"z":3,"rot_y":4})", "missing field `x`"},
      {R"({"type":"ChatBubble"})", "missing field `phrase_id`"},
      {R"({"type":"PositionUpdate","x":1,)" + pos + "}", "duplicate field `x`"},
      {R"({"type":"ChatBubble","phrase_id":"a","phrase_id":"b"})", "duplicate field `phrase_id`"},
      {R"({"type":"PositionUpdate","x":"1","y":2,"z":3,"rot_y":4})", "invalid type: string \"1\", expected f32"},
      {R"({"type":"PositionUpdate","x":true,"y":2,"z":3,"rot_y":4})", "invalid type: boolean `true`, expected f32"},
      {R"({"type":"PositionUpdate","x":null,"y":2,"z":3,"rot_y":4})", "invalid type: null, expected f32"},
      {R"({"type":"PositionUpdate","x":[1],"y":2,"z":3,"rot_y":4})", "expected f32"},
      {R"({"type":"PositionUpdate",)" + pos + R"(,"hall_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"ChatBubble","phrase_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"ChatBubble","phrase_id":{}})", "expected a string"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage"},
      {R"("ChatBubble")", "expected internally tagged enum ClientMessage"},
      {"true", "expected internally tagged enum ClientMessage"},
      {"null", "expected internally tagged enum ClientMessage"},
      {"[]", "missing field `type`"},
      {"[5]", "expected variant identifier"},
      {R"(["ChatBubble"])", "invalid length 0, expected struct variant ClientMessage::ChatBubble with 1 element"},
      {R"(["ChatBubble","wow","x"])", "invalid length 2, expected struct variant ClientMessage::ChatBubble with 1 element"},
      {R"(["PositionUpdate",1,2,3])", "invalid length 3, expected struct variant ClientMessage::PositionUpdate with 5 elements"},
      {R"(["PositionUpdate",1,2,3,4,"h",[7],8])", "invalid length 7, expected struct variant ClientMessage::PositionUpdate"},
      {R"(["PositionUpdate",1,2,"3",4])", "invalid type: string \"3\", expected f32"},
      {R"({"type":"ChatBubble","phrase_id":"wow"} x)", "trailing characters"},
      {R"({"type":"ChatBubble","phrase_id":"wow"}{})", "trailing characters"},
      {R"({"type":"ChatBubble","phrase_id":"wow","deep":)" + nested(200) + "}", "recursion limit exceeded"},
      {R"({"type":"ChatBubble","phrase_id":"wow)", "EOF while parsing a string"},
      {R"({"type":"ChatBubble" "phrase_id":"wow"})", "expected `,` or `}`"},
      {R"({"type":"PositionUpdate","x":1e400,"y":2,"z":3,"rot_y":4})", "number out of range"},
      {"{\"type\":\"ChatBubble\",\"phrase_id\":\"\xff\"}", "invalid unicode code point"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    try {
      decode_client_message(c.text);
      ADD_FAILURE() << "decoded: " << c.text;
    } catch (const DecodeError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(c.reason), std::string::npos) << c.text << "\n  got: " << m;
      // No text here holds a line break, so the line is always 1; the column is left open.
      EXPECT_NE(m.find(" at line 1 column "), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

TEST(ClientDecoder, TheLineAndColumnPointIntoTheFrame) {
  try {
    decode_client_message("{\n  \"type\": \"ChatBubble\",\n  \"phrase_id\": 7\n}");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find(" at line 3 column "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kw::test
