#pragma once
// The checks a pupil's conversation passes before it is sent anywhere.
#include <cstddef>
#include <vector>

#include "ai/provider.hpp"

namespace kw::ai {

inline constexpr std::size_t kMaxAdviseMessages = 80;
inline constexpr std::size_t kMaxMessageChars = 2000;

// 1 to 80 messages, each with the role "user" or "assistant" (after trimming
// white space) and at most 2000 characters, at least one user message that
// is not blank. The first broken rule is thrown as AiError::BadRequest.
void validate_advise_messages(const std::vector<ChatMessage>& messages);

// The roles in their trimmed form, as checked and as the service accepts them.
void trim_roles(std::vector<ChatMessage>& messages);

}  // namespace kw::ai
