/*
 * Checks a conversation without changing it, and strips its roles in a separate step. Checking
 * accepts padded roles such as " user ", so trim_roles has to run before the messages are sent.
 */
#include "ai/messages.hpp"

#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kw::ai {

void validate_advise_messages(const std::vector<ChatMessage>& messages) {
  if (messages.empty()) throw AiError::bad_request("messages required");
  if (messages.size() > kMaxAdviseMessages)
    throw AiError::bad_request("Zu viele Nachrichten. Bitte starte das Gespr\u00e4ch neu.");
  bool asked = false;
  for (const auto& m : messages) {
    auto role = util::trim_unicode(m.role);
    if (role != "user" && role != "assistant")
      throw AiError::bad_request("ZORVA akzeptiert nur Sch\u00fcler- und Beraternachrichten.");
    // Counts characters, not bytes: 2000 times "ä" is 4000 bytes and still passes.
    if (util::utf8::length(m.content) > kMaxMessageChars) throw AiError::bad_request("Die Nachricht ist zu lang.");
    // A blank user message is allowed as long as another one has text.
    if (role == "user" && !util::trim_unicode(m.content).empty()) asked = true;
  }
  if (!asked) throw AiError::bad_request("messages required");
}

void trim_roles(std::vector<ChatMessage>& messages) {
  for (auto& m : messages) m.role = std::string(util::trim_unicode(m.role));
}

}  // namespace kw::ai
