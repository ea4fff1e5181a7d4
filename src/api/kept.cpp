#include "api/kept.hpp"

namespace kw::api::kept {

http::Response json_answer(std::shared_ptr<const std::string> json) {
  http::Response res(200);
  res.headers.reserve(8);  // room for the fields every API answer gets on its way out
  res.headers.add("content-type", "application/json");
  const std::size_t size = json->size();
  res.body = http::SharedBody{std::move(json), 0, size};
  return res;
}

}  // namespace kw::api::kept
