#include "api/kept.hpp"

#include "runtime/next_read.hpp"

namespace kw::api::kept {

http::Response json_answer(std::shared_ptr<const std::string> json) {
  http::Response res(200);
  res.headers.reserve(8);  // room for the fields every API answer gets on its way out
  res.headers.add("content-type", "application/json");
  const std::size_t size = json->size();
  res.body = http::SharedBody{std::move(json), 0, size};
  return res;
}

std::string key_of(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

Task<http::Response> shared_json(const void* owner, std::string key, std::function<Task<Json>()> make) {
  auto shared = runtime::next_read<std::string>(owner, std::move(key), std::move(make));
  Json json = co_await std::move(shared);
  co_return json_answer(std::move(json));
}

}  // namespace kw::api::kept
