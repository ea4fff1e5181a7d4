/*
 * A test starts with one teacher and one group and adds its codes through add_code. The coroutine
 * entry builds each redeem request: redeem runs it to completion for one answer, while
 * entry_statuses awaits several in a row. live and row then check the outcome, over the API and in
 * the store.
 */
#pragma once
// Pupil entry served in-process over the full route table: one teacher's
// group "g-1" and codes put straight into the store.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.hpp"
#include "api/router.hpp"

namespace kw::test {

class RedeemTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it is
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    teacher = add_account("Kim", {"teacher"});
    sync(db->create_group("g-1", "7b", teacher, "2024-01-01T00:00:00+00:00"));
  }
  void rebuild_service() override {
    service = std::make_unique<http::Service>(api::router_with_web(state, std::nullopt, std::nullopt));
  }
  void add_code(const std::string& code, const std::string& kind, std::optional<std::int64_t> max_uses = {},
                std::optional<std::string> expires_at = {}) {
    // The store call takes expires_at before max_uses, the reverse of this helper's own
    // parameters.
    sync(db->create_invite_code(code, "g-1", teacher, "2024-01-01T00:00:00+00:00", expires_at, max_uses, kind, ""));
  }
  Answer redeem(const std::string& code, const std::string& nickname = "Mia",
                std::optional<std::string> avatar = std::nullopt, HeaderList headers = {}) {
    return sync(entry(code, nickname, std::move(avatar), std::move(headers)));
  }
  // Parameters are taken by value so that they live in the coroutine frame across suspension.
  // Without an avatar the key is left out of the body, not sent as null.
  Task<Answer> entry(std::string code, std::string nickname = "Mia", std::optional<std::string> avatar = std::nullopt,
                     HeaderList headers = {}) {
    nlohmann::json body{{"code", code}, {"nickname", nickname}};
    if (avatar) body["avatar_id"] = *avatar;
    headers.emplace_back("content-type", "application/json");
    co_return co_await answer("POST", "/api/auth/redeem", std::move(headers), body.dump());
  }
  // The statuses of `count` entries sent one after another inside one
  // runtime, the i-th as entry_of(i) makes it.
  std::vector<unsigned> entry_statuses(int count, std::function<Task<Answer>(int)> entry_of) {
    // Passing arguments instead of capturing them copies them into the coroutine frame,
    // independent of the lambda object.
    return sync([](int count, std::function<Task<Answer>(int)> entry_of) -> Task<std::vector<unsigned>> {
      std::vector<unsigned> out;
      for (int i = 0; i < count; ++i) {
        Answer a = co_await entry_of(i);
        out.push_back(a.status);
      }
      co_return out;
    }(count, std::move(entry_of)));
  }
  bool live(const std::string& token) { return call("GET", "/api/auth/me", bearer(token)).status == 200; }
  db::InviteCodeRow row(const std::string& code) { return *sync(db->get_invite_code(code)); }

  std::string teacher;
};

}  // namespace kw::test
