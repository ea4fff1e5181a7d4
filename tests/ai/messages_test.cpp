// The checks a conversation passes before it is sent.
#include "ai/messages.hpp"

#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::ai;
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AdviseMessages, FirstBrokenRuleDecides) {
  const ChatMessage hi{"user", "Hallo"};
  // 79 assistant messages plus one user message make exactly 80, the largest count that passes.
  std::vector<ChatMessage> eighty(79, ChatMessage{"assistant", "a"});
  eighty.push_back(hi);
  auto eighty_one = eighty;
  eighty_one.push_back(hi);
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string refusal;  // empty: passes
  };
  // A lone "User" gets the role refusal and not "messages required", so roles are judged before a
  // missing question is. Role and length are judged message by message: whichever of "tutor" and
  // the 2001 characters comes first in the list names the refusal.
  const Case cases[] = {
      {"none", {}, "messages required"},
      {"assistant only", {{"assistant", "Hi"}}, "messages required"},
      {"blank question", {{"user", " \n\t"}}, "messages required"},
      {"80 pass", eighty, ""},
      {"81", eighty_one, "Zu viele Nachrichten. Bitte starte das Gespr\u00e4ch neu."},
      {"system", {{"system", "x"}, hi}, "ZORVA akzeptiert nur Sch\u00fcler- und Beraternachrichten."},
      {"capital", {{"User", "x"}}, "ZORVA akzeptiert nur Sch\u00fcler- und Beraternachrichten."},
      {"padded roles pass", {{" assistant ", "a"}, {"\tuser ", "Hallo"}}, ""},
      {"2000 characters", {{"user", repeat("\u00e4", 2000)}}, ""},
      {"2001 characters", {{"user", repeat("\u00e4", 2001)}}, "Die Nachricht ist zu lang."},
      {"in order", {hi, {"tutor", "x"}, {"user", repeat("a", 2001)}},
       "ZORVA akzeptiert nur Sch\u00fcler- und Beraternachrichten."},
      {"in order, length first", {{"user", repeat("a", 2001)}, {"tutor", "x"}}, "Die Nachricht ist zu lang."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validate_advise_messages(c.messages);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, "");
    } catch (const AiError& e) {
      EXPECT_EQ(e.kind(), AiError::Kind::BadRequest);
      EXPECT_EQ(e.message(), c.refusal);
    }
  }
}

TEST(AdviseMessages, RolesAreSentTrimmed) {
  std::vector<ChatMessage> m{{" user ", " Hallo "}, {"assistant\n", "x"}};
  // Works in place and touches only the role; the blanks around " Hallo " stay.
  trim_roles(m);
  EXPECT_EQ(m[0].role, "user");
  EXPECT_EQ(m[0].content, " Hallo ");
  EXPECT_EQ(m[1].role, "assistant");
}

}  // namespace
}  // namespace kw::test
