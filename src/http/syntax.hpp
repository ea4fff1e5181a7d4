#pragma once
// Small pieces of HTTP syntax shared by the header readers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::http {

// Without spaces and tabs at both ends.
std::string_view trim_ows(std::string_view s) noexcept;
// One or more token characters (RFC 9110).
bool is_token(std::string_view s) noexcept;
// Visible ASCII, space and tab only: what a header value may hold as text.
bool is_visible_text(std::string_view s) noexcept;

// "type/subtype; name=value; name=\"quoted\"": quoted values may hold ';'
// and backslash escapes; parameter names are lower-cased.
struct HeaderParameters {
  std::string value;  // before the first ';', trimmed
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* find(std::string_view name) const;
  // Whether `value` is type/subtype made of tokens.
  bool is_media_type() const;
};
std::optional<HeaderParameters> parse_parameters(std::string_view text);

}  // namespace kw::http
