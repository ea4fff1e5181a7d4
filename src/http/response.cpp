#include "http/response.hpp"

#include "util/http_status.hpp"

#include <unistd.h>

namespace kw::http {

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r(status);
  // Room for the fields every API answer gets on its way out.
  r.headers.reserve(8);
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::upgrade(TakeOver take_over) {
  Response r(101);
  r.take_over = std::make_shared<const TakeOver>(std::move(take_over));
  return r;
}

void Response::inline_fixed() {
  if (fixed)
    for (const auto& [name, value] : fixed->fields()) headers.set(name, value);
  for (auto& [name, value] : after_fixed) headers.add(std::move(name), std::move(value));
  fixed.reset();
  after_fixed = {};
}

std::uint64_t Response::body_size() const {
  if (const auto* s = std::get_if<std::string>(&body)) return s->size();
  if (const auto* m = std::get_if<SharedBody>(&body)) return m->length;
  return std::get<FileBody>(body).length;
}

FixedHeaders::FixedHeaders(Headers fields) : fields_(std::move(fields)) {
  for (const auto& [name, value] : fields_) {
    wire_ += name;
    wire_ += ": ";
    wire_ += value;
    wire_ += "\r\n";
  }
}

std::string_view reason_phrase(unsigned status) { return util::reason_phrase(status); }

}  // namespace kw::http
