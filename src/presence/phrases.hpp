#pragma once
// The chat phrases players may show; a bubble carries only a phrase id and
// the client holds the words, so players never exchange free text.
#include <string_view>

namespace kw::presence::phrases {

// Byte for byte one of the listed ids: no trimming, no case folding.
bool is_allowed_phrase(std::string_view phrase_id) noexcept;

}  // namespace kw::presence::phrases
