#pragma once
// The account routes served in-process over a scratch database: requests go
// through the same router, handler adapter and JSON reading as on the wire.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/health.hpp"
#include "api/router.hpp"
#include "api/users.hpp"
#include "support/accounts_fixture.hpp"
#include "support/memory_body.hpp"
#include "http/router.hpp"

namespace kw::test {

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;

  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  // The message of a JSON error answer.
  std::string error() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + body + ">";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    auto j = json();
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ApiTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rebuild_service();
  }

  // After a change of `state`.
  virtual void rebuild_service() {
    service = std::make_unique<http::Service>(api::api_routes(state));
  }

  Answer call(std::string method, std::string target, HeaderList headers = {},
              std::optional<std::string> body = std::nullopt) {
    return sync(answer(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }
  // The same inside a task, so that many requests share one runtime: each
  // runtime starts the threads of its pools anew.
  Task<Answer> answer(std::string method, std::string target, HeaderList headers = {},
                      std::optional<std::string> body = std::nullopt) {
    auto req = http::Request::make(std::move(method), std::move(target));
    for (auto& [k, v] : headers) req.headers.add(k, v);
    if (body) req.body = memory_body(*body);
    req.peer = peer;
    auto res = co_await service->handle(std::move(req));
    Answer out;
    out.status = res.status;
    out.content_type = std::string(res.headers.get("content-type").value_or(""));
    if (const std::string* text = res.text_body()) out.body = *text;
    if (const auto* shared = std::get_if<http::SharedBody>(&res.body))
      out.body = shared->bytes->substr(shared->offset, shared->length);
    co_return out;
  }

  Answer post_json(std::string target, std::string body, HeaderList headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return call("POST", std::move(target), std::move(headers), std::move(body));
  }
  Answer put_json(std::string target, std::string body, HeaderList headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return call("PUT", std::move(target), std::move(headers), std::move(body));
  }

  static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  // A session as sign-in opens it, without the HTTP round trip.
  std::string staff_session(const std::string& user_id, const std::string& name, const std::string& role) {
    return state.auth->create_staff_session(user_id, name, role, false).token;
  }
  std::string pupil_session(std::optional<std::string> code = std::nullopt) {
    return state.auth->create_student_session("Mia", "c", "group-1", code);
  }

  // Requests as they come from a reverse proxy on loopback that the
  // server trusts: the forwarding headers name the client.
  void behind_trusted_proxy() {
    peer = util::IpAddress::parse("127.0.0.1");
    state.trusted_proxies = *util::parse_networks("127.0.0.1");
    rebuild_service();
  }

  std::unique_ptr<http::Service> service;
  // The TCP peer the requests seem to come from; none: in-process only.
  std::optional<util::IpAddress> peer;
};

}  // namespace kw::test
