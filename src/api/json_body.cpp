/*
 * Admits a request body as JSON by its Content-Type alone, before any of the body is read; an
 * absent, malformed or foreign type gets the same 415.
 */
#include "api/json_body.hpp"

#include "http/syntax.hpp"
#include "util/text.hpp"

namespace kw::api::detail {

namespace {

// application/json or application/<anything>+json, parameters allowed.
bool names_json(std::string_view value) {
  if (!http::is_visible_text(value)) return false;
  auto parsed = http::parse_parameters(value);
  if (!parsed || !parsed->is_media_type()) return false;
  auto essence = util::ascii_lower(parsed->value);
  if (!essence.starts_with("application/")) return false;
  auto subtype = std::string_view(essence).substr(12);
  // After the 12 characters of "application/", "problem+json" passes, while a bare "+json" is
  // exactly 5 long and fails the size test.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

void require_json_content_type(const http::Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !names_json(*ct)) throw http::Rejection(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace kw::api::detail
