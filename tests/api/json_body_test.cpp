#include <gtest/gtest.h>

#include "api/json_body.hpp"
#include "runtime/blocking.hpp"

struct ScoreBody {
  std::string name;
  int count = 0;
  std::vector<int> list;
};

template <>
struct kw::json::Record<ScoreBody> {
  static constexpr std::string_view name = "ScoreBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("name", &ScoreBody::name),
                                                 kw::json::field("count", &ScoreBody::count),
                                                 kw::json::field("list", &ScoreBody::list));
};

namespace kw::api {
namespace {

TEST(JsonBody, RefusesWhatTheHandlerCannotUse) {
  struct Case {
    const char* content_type;  // nullptr: no header
    std::string body;
    unsigned status;           // 0: read
    std::string text_prefix;
  };
  const std::string ok = R"({"name":"a","count":2,"list":[1]})";
  const std::string json415 = "Expected request with `Content-Type: application/json`";
  const Case cases[] = {
      {"application/json", ok, 0, ""},
      {"application/json; charset=utf-8", ok, 0, ""},
      {"Application/JSON", ok, 0, ""},
      {"application/vnd.kw+json", ok, 0, ""},
      {nullptr, ok, 415, json415},
      {"text/plain", ok, 415, json415},
      {"application/jsonx", ok, 415, json415},
      {"application/xml", ok, 415, json415},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"application/json", ok + " x", 400, "Failed to parse the request body as JSON: "},
      {"application/json", std::string(1 << 20, '['), 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":"a","count":"2","list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: count: "},
      {"application/json", R"({"name":"a","count":2,"list":[1,"x"]})", 422,
       "Failed to deserialize the JSON body into the target type: list[1]: "},
      {"application/json", R"({"name":"a","list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `count`"},
      {"application/json", R"({"name":"a","name":"b","count":1,"list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"application/json", R"({"name":"a","count":99999999999,"list":[]})", 422,
       "Failed to deserialize the JSON body into the target type: count: "},
      {"application/json", std::string(2000, ' ') + ok, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto req = http::Request::make("POST", "/api/x");
    if (c.content_type) req.headers.add("content-type", c.content_type);
    req.body = http::Body::from_string(c.body);
    req.body.set_limit(c.status == 413 ? 1000 : 2u << 20);
    std::string what = std::string(c.content_type ? c.content_type : "-") + " " + c.body.substr(0, 40);
    try {
      auto v = runtime::blocking::run_sync(json_body<ScoreBody>(req));
      EXPECT_EQ(c.status, 0u) << what;
      EXPECT_EQ(v.name, "a");
      EXPECT_EQ(v.count, 2);
    } catch (const http::Rejection& r) {
      EXPECT_EQ(r.status(), c.status) << what;
      EXPECT_EQ(r.text().rfind(c.text_prefix, 0), 0u) << what << " -> " << r.text();
    }
  }
}

}  // namespace
}  // namespace kw::api
