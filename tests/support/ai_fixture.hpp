#pragma once
// The API served in-process over a scratch database, with the advisor hub
// built from given environment settings and no proxy of the machine in the
// way of loopback calls.
#include "ai/hub.hpp"
#include "domain/ai_settings.hpp"
#include "support/api_fixture.hpp"
#include "support/env_guard.hpp"

namespace kw::test {

class AiApiTest : public ApiTest {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      env.set(v, std::nullopt);
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    environment(domain::ai_settings::AiSettings{"noop", domain::ai_settings::kOpenAiBaseUrl,
                                                domain::ai_settings::kDefaultModel, "", "", false});
    admin_id = add_account("root", {"admin"});
    admin = bearer(staff_session(admin_id, "root", "admin"));
    teacher = bearer(staff_session(add_account("lehrer", {"teacher"}), "lehrer", "teacher"));
    pupil = bearer(pupil_session());
  }

  // The settings the environment gives, as start-up builds the hub with them.
  void environment(domain::ai_settings::AiSettings settings) {
    state.ai = ai::AiHub::with_settings(std::move(settings));
    rebuild_service();
  }

  EnvGuard env;
  std::string admin_id;
  HeaderList admin, teacher, pupil;
};

}  // namespace kw::test
