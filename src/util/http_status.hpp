#pragma once
// The standard reason phrases of HTTP status codes, for the server's own
// status lines and for describing the answers of outside services.
#include <string_view>

namespace kw::util {

// Empty for a status without a standard phrase.
std::string_view reason_phrase(unsigned status);

}  // namespace kw::util
