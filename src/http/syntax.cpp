/*
 * Reads the small grammar that header values share: trimming, character tests, and the split of a
 * value into its main part and parameters. parse_parameters builds on trim_ows and is_token and
 * gives a complete result or none. The HeaderParameters it returns owns its strings and does not
 * refer back to the header text.
 */
#include "http/syntax.hpp"

#include "util/text.hpp"

namespace kw::http {

// The result is a view into the bytes of s and must not outlive them.
std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_visible_text(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  return true;
}

std::string utf8_lossy(std::string_view s) { return util::utf8_lossy(s); }

// Parsed names are in lower case, so name must be too; the first of repeated parameters wins.
const std::string* HeaderParameters::find(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

bool HeaderParameters::is_media_type() const {
  auto slash = value.find('/');
  // "a/b/c" fails because '/' is no token character, and "text/" because its second half is empty.
  return slash != std::string::npos && is_token(std::string_view(value).substr(0, slash)) &&
         is_token(std::string_view(value).substr(slash + 1));
}

std::optional<HeaderParameters> parse_parameters(std::string_view text) {
  HeaderParameters out;
  auto semi = text.find(';');
  out.value = std::string(trim_ows(text.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    auto eq = text.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = trim_ows(text.substr(i, eq - i));
    // The search for '=' can run past a ';': in "a; b; c=d" the name becomes "b; c", which is no
    // token, so the whole text is refused.
    if (!is_token(name)) return std::nullopt;
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // An escaped quote is taken here and so does not end the value.
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto end = text.find(';', i);
      value = std::string(trim_ows(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? text.size() : end;
    }
    out.params.emplace_back(util::ascii_lower(name), std::move(value));
  }
  return out;
}

}  // namespace kw::http
