#include "api/json_body.hpp"

#include "util/text.hpp"

namespace kw::api::detail {

namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool names_json(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  auto essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !util::iequals_ascii(type, "application")) return false;
  auto sub = util::ascii_lower(subtype);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

}  // namespace

void require_json_content_type(const http::Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !names_json(*ct)) throw http::Rejection(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace kw::api::detail
