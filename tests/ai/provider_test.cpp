// The chat-completions client against a loopback fake service.
#include "ai/provider.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/fake_chat.hpp"
#include "runtime/blocking.hpp"

namespace kw::test {
using namespace kw::ai;
namespace {

using namespace std::chrono_literals;

// No proxy variable of the machine may divert the loopback calls.
class ProviderTest : public ::testing::Test {
 protected:
  // Both spellings of each variable are cleared, since HTTP clients differ in which of them they
  // read.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      env.set(v, std::nullopt);
  }

  // The id "openai" and the model "m-1" are fixed because the tests look for them in the results
  // and request bodies. The default of 10 seconds is meant to stay out of play; tests that wait
  // for a failure pass a shorter one.
  static std::shared_ptr<OpenAiCompatibleProvider> provider(const std::string& base_url,
                                                            std::string key = "sk-test-123",
                                                            std::chrono::milliseconds timeout = 10s) {
    return OpenAiCompatibleProvider::with_timeout("openai", "m-1", base_url, std::move(key), timeout);
  }

  static ChatRequest hello() { return ChatRequest{"SYS", {{"user", "Hallo"}}}; }

  // Blocks until the asynchronous call is done. An AiError from it comes out of here as an
  // ordinary exception, which failure() relies on.
  static ChatCompletion call(const AiProvider& p, ChatRequest r) {
    return runtime::blocking::run_sync(p.complete(std::move(r)));
  }

  // The error of a call that must fail.
  static AiError failure(const AiProvider& p, ChatRequest r = hello()) {
    try {
      call(p, std::move(r));
    } catch (const AiError& e) {
      return e;
    }
    // Marks the test as failed without ending it. The BadRequest returned next is a kind no test
    // of this fixture expects, so the checks that follow on the kind fail as well.
    ADD_FAILURE() << "the call succeeded";
    return AiError::bad_request("none");
  }

  // googletest builds a new fixture for each test, so each test has its own guard.
  test::EnvGuard env;
};

TEST_F(ProviderTest, SendsOnePostWithExactBytes) {
  FakeChatServer fake;
  fake.script({FakeReply::completion("Gern!")});
  // Trailing slashes go; the path gets exactly one before chat/completions.
  auto p = provider(fake.base_url("/v1//"), " sk-padded");
  // The role " user" arrives with its blank: the provider sends messages as given, and trimming is
  // left to trim_roles. The quotes, the line breaks and the umlaut test the JSON escaping.
  ChatRequest req{"Du bist ZORVA.\n", {{"user", "Was macht \"eine\" Ärztin?\n"}, {" user", "x"}}};
  auto done = call(*p, std::move(req));
  EXPECT_EQ(done.content, "Gern!");
  EXPECT_EQ(done.provider, "openai");
  EXPECT_EQ(done.model, "m-1");

  auto seen = fake.requests();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // Two blanks: one belongs to "Bearer ", the other to the key, which is sent untrimmed.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  sk-padded");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Without this header the client does not wait for an interim 100 reply before it sends the
  // body.
  EXPECT_FALSE(seen[0].header("Expect"));
  // The whole body is compared, so the order of keys counts: it is alphabetical at every level,
  // and the system text comes as the first message. The umlaut is sent as raw UTF-8 bytes, not as
  // an escape.
  EXPECT_EQ(seen[0].body,
            "{\"messages\":[{\"content\":\"Du bist ZORVA.\\n\",\"role\":\"system\"},"
            "{\"content\":\"Was macht \\\"eine\\\" \xC3\x84rztin?\\n\",\"role\":\"user\"},"
            "{\"content\":\"x\",\"role\":\" user\"}],\"model\":\"m-1\",\"temperature\":0.4}");
}

TEST_F(ProviderTest, SystemMessageOnlyWhenPresent) {
  struct Case {
    std::optional<std::string> system;
    std::string body;
  };
  // An absent system text adds no message, while an empty one is sent as a system message with
  // empty content.
  const Case cases[] = {
      {std::nullopt, R"({"messages":[{"content":"Hallo","role":"user"}],"model":"m-1","temperature":0.4})"},
      {"", R"({"messages":[{"content":"","role":"system"},{"content":"Hallo","role":"user"}],"model":"m-1","temperature":0.4})"},
  };
  for (const auto& c : cases) {
    FakeChatServer fake;
    // No reply is scripted, so this depends on the fake answering with a usable completion by
    // default; otherwise the call would throw.
    call(*provider(fake.base_url()), ChatRequest{c.system, {{"user", "Hallo"}}});
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body, c.body);
  }
}

TEST_F(ProviderTest, RepliesBecomeTextOrUpstreamFailures) {
  // One byte over the limit, the smallest reply that is too large.
  std::string huge(kMaxReplyBytes + 1, 'x');
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> content;  // success
    std::string failure;                 // else the start of the upstream text
  };
  // A 200 counts only with a non-empty string as content; three blanks are enough. For other
  // statuses the text is built from the number, a phrase of the client's own and the body's length
  // in bytes, never the body itself: "busy" gives length 4. Only a string in error.type is quoted.
  // It is shown decoded while the length counts the raw body, so the escaped type has length 28.
  const Case cases[] = {
      {"content", FakeReply::completion("Mechatroniker bauen Roboter."), "Mechatroniker bauen Roboter.", ""},
      {"blanks kept", FakeReply::completion("   "), "   ", ""},
      {"empty text", FakeReply::completion(""), std::nullopt, "empty completion"},
      {"number", FakeReply::completion_json("42"), std::nullopt, "empty completion"},
      {"null", FakeReply::completion_json("null"), std::nullopt, "empty completion"},
      {"no choices", {200, "OK", {{"Content-Type", "application/json"}}, R"({"choices":[]})"}, std::nullopt,
       "empty completion"},
      {"no message", {200, "OK", {{"Content-Type", "application/json"}}, R"({"choices":[{"text":"a"}]})"},
       std::nullopt, "empty completion"},
      {"not JSON", {200, "OK", {{"Content-Type", "text/html"}}, "<html>hi</html>"}, std::nullopt,
       "the reply is not JSON"},
      {"503 body", FakeReply::status_only(503, "Service Unavailable", "busy"), std::nullopt,
       "503 Service Unavailable: length 4"},
      {"own phrase ignored", FakeReply::status_only(401, "Go Away", "bad key"), std::nullopt,
       "401 Unauthorized: length 7"},
      {"unknown status", FakeReply::status_only(599, "Odd", "x"), std::nullopt, "599 <unknown status code>: length 1"},
      {"error type", FakeReply::status_only(429, "x", R"({"error":{"message":"slow down","type":"rate_limit"}})"),
       std::nullopt, "429 Too Many Requests: length 53, error.type rate_limit"},
      {"escaped type", FakeReply::status_only(500, "x", "{\"error\":{\"type\":\"a\\u00ff\"}}"), std::nullopt,
       "500 Internal Server Error: length 28, error.type a\u00ff"},
      {"type not a string", FakeReply::status_only(500, "x", R"({"error":{"type":7}})"), std::nullopt,
       "500 Internal Server Error: length 20"},
      {"redirect not followed", {302, "Found", {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""}, std::nullopt,
       "302 Found: length 0"},
      {"huge reply", {200, "OK", {{"Content-Type", "application/json"}}, huge}, std::nullopt,
       "the reply is larger than 4194304 bytes"},
      {"huge refusal", FakeReply::status_only(503, "Service Unavailable", huge), std::nullopt,
       "503 Service Unavailable: body not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer fake;
    fake.script({c.reply});
    auto p = provider(fake.base_url());
    // An expected content means the call has to succeed; without one it has to fail as Upstream.
    if (c.content) {
      EXPECT_EQ(call(*p, hello()).content, *c.content);
    } else {
      auto e = failure(*p);
      EXPECT_EQ(e.kind(), AiError::Kind::Upstream);
      // Expected texts with ": " in them, such as "503 Service Unavailable: length 4", are
      // complete and compared as a whole. The others, such as "the reply is not JSON", are only
      // the start, so details may follow them.
      if (c.failure.find(": ") != std::string::npos) {
        EXPECT_EQ(e.message(), c.failure);
      } else {
        EXPECT_EQ(std::string(e.message()).substr(0, c.failure.size()), c.failure) << e.message();
      }
    }
    // Holds for failures too: neither a redirect nor an error status causes a second request.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(ProviderTest, NoSpellingOfTheKeyReachesTheFailureText) {
  // A key with a slash, so its JSON form may be written with "\/".
  const std::string key = "sk-Test/123";
  const std::string escaped = "sk-Test\\/123";
  const std::string upper = "SK-TEST/123";
  const std::string b64 = "c2stVGVzdC8xMjM";  // unpadded
  // The last spelling has blanks around the key, for a service that echoes it with padding.
  const std::string spellings[] = {key, escaped, upper, b64, " " + key + " "};
  struct Case {
    long status;
    std::string body;  // "%" stands for the spelling
    std::string failure;
  };
  // In the first case the key is in plain text, in the others inside JSON. The 403 case has an
  // error.type that must not be quoted at all; the 400 and 500 cases have one that is quoted with
  // the key blotted out.
  const Case cases[] = {
      {401, "Incorrect API key provided: %.", "401 Unauthorized: length "},
      {403, R"({"error":{"type":"%"}})", "403 Forbidden: length "},
      {400, R"({"error":{"type":"bad key %","message":"%"}})", "400 Bad Request: length "},
      {500, R"({"error":{"type":"%"}})", "500 Internal Server Error: length "},
  };
  for (const auto& spelling : spellings) {
    for (const auto& c : cases) {
      std::string body = c.body;
      // The search goes on behind the inserted spelling, so inserted text is not scanned again.
      // The 400 body has two places to fill.
      for (auto at = body.find('%'); at != std::string::npos; at = body.find('%', at + spelling.size()))
        body.replace(at, 1, spelling);
      SCOPED_TRACE(body);
      FakeChatServer fake;
      fake.script({FakeReply::status_only(static_cast<int>(c.status), "x", body)});
      auto e = failure(*provider(fake.base_url(), key));
      const std::string message = e.message();
      EXPECT_EQ(message.substr(0, c.failure.size()), c.failure) << message;
      // The two shorter pieces catch a redaction that removes only part of the key or of its
      // encoded form.
      for (const auto& s : {key, escaped, upper, b64, std::string("Test/123"), std::string("VGVzdC8xMj")})
        EXPECT_EQ(message.find(s), std::string::npos) << message;
      // A refusal of the key itself reports the length and nothing more, even when the body names
      // an error type. Other statuses quote the type, so the marker must be there as proof that
      // the key was replaced.
      if (c.status == 401 || c.status == 403) {
        EXPECT_EQ(message, c.failure + std::to_string(body.size()));
      } else {
        EXPECT_NE(message.find("[redacted]"), std::string::npos) << message;
      }
    }
  }
}

TEST_F(ProviderTest, ALongErrorTypeIsCut) {
  FakeChatServer fake;
  fake.script({FakeReply::status_only(500, "x", "{\"error\":{\"type\":\"" + std::string(2000, 'y') + "\"}}")});
  auto e = failure(*provider(fake.base_url()));
  // The body is 18 bytes of JSON before the type, 2000 of type and 3 after it, so 2021. The type
  // is cut to 64 characters, and the ellipsis comes on top of these.
  EXPECT_EQ(e.message(), "500 Internal Server Error: length 2021, error.type " + std::string(64, 'y') + "\u2026");
}

TEST_F(ProviderTest, NothingIsSentWithoutAUsableKeyOrTarget) {
  FakeChatServer fake;
  struct Case {
    std::string base_url;
    std::string key;
    AiError::Kind kind;
  };
  // A missing or blank key is a matter of configuration. A key with a line break would add a
  // header of its own, so it is refused as Upstream, as are targets that are not http or https,
  // have no scheme, or are empty.
  const Case cases[] = {
      {fake.base_url(), "", AiError::Kind::NotConfigured},
      {fake.base_url(), " \t ", AiError::Kind::NotConfigured},
      {fake.base_url(), "sk\r\nX-Injected: 1", AiError::Kind::Upstream},
      {"file:///etc", "sk", AiError::Kind::Upstream},
      {"ftp://127.0.0.1:" + std::to_string(fake.port()), "sk", AiError::Kind::Upstream},
      {"127.0.0.1:" + std::to_string(fake.port()) + "/v1", "sk", AiError::Kind::Upstream},
      {"", "sk", AiError::Kind::Upstream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " / " + c.key);
    auto e = failure(*provider(c.base_url, c.key));
    EXPECT_EQ(e.kind(), c.kind) << e.message();
    // Only this kind has a fixed text; the wording of the Upstream failures is left open.
    if (c.kind == AiError::Kind::NotConfigured) {
      EXPECT_EQ(e.message(), kNotConfiguredText);
    }
  }
  // Counts connections and not requests, so even a connection opened and closed without a request
  // would show.
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(ProviderTest, TransportFailuresAreUpstream) {
  // A port nobody listens on.
  std::uint16_t closed;
  {
    // The fake picks a port and gives it up at the end of this block, which leaves a number where
    // a connection is refused.
    FakeChatServer gone;
    closed = gone.port();
  }
  auto e = failure(*provider("http://127.0.0.1:" + std::to_string(closed) + "/v1"));
  EXPECT_EQ(e.kind(), AiError::Kind::Upstream);
  // The first letter is left out so that either capitalisation matches.
  EXPECT_NE(e.message().find("onnect"), std::string::npos) << e.message();

  // A name that cannot resolve.
  e = failure(*provider("http://no-such-host.invalid/v1", "sk", 3s));
  EXPECT_EQ(e.kind(), AiError::Kind::Upstream);
}

TEST_F(ProviderTest, SelfSignedCertificateIsRefused) {
  FakeChatServer fake(FakeChatServer::Transport::SelfSignedTls);
  auto e = failure(*provider(fake.base_url()));
  EXPECT_EQ(e.kind(), AiError::Kind::Upstream);
  EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();
  // The handshake fails before any HTTP is sent, so neither the key nor the messages reach the
  // server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderTest, TotalTimeOutEndsAHangingCall) {
  FakeChatServer fake;
  FakeReply held = FakeReply::completion("late");
  // The fake keeps the reply back until release(), so only the client's own limit of 300 ms can
  // end the call.
  held.hold = true;
  fake.script({held});
  auto e = failure(*provider(fake.base_url(), "sk", 300ms));
  EXPECT_EQ(e.kind(), AiError::Kind::Upstream);
  EXPECT_NE(e.message().find("imeout"), std::string::npos) << e.message();
  // Comes after the failure has been taken; released earlier, the reply could arrive in time.
  fake.release();
}

TEST_F(ProviderTest, CallsGoThroughTheProxiesItWasBuiltWith) {
  FakeChatServer proxy, direct;
  proxy.script({FakeReply::completion("via proxy")});
  direct.script({FakeReply::completion("direct")});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The proxies are given by position: the first is for http, the third for schemes without their
  // own, the fourth lists the hosts to reach directly.
  auto through = [&](const std::string& base, OpenAiCompatibleProvider::Proxies proxies) {
    return OpenAiCompatibleProvider::with_timeout("openai", "m-1", base, "sk", 10s, std::move(proxies));
  };
  // The proxy is asked for the absolute target; the name is its to resolve.
  EXPECT_EQ(call(*through("http://advisor.example/v1", {proxy_url, {}, {}, {}}), hello()).content, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A request through a proxy names the full URL in its request line, where a direct one has just
  // the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://advisor.example/v1/chat/completions");
  // all_proxy stands in for a scheme without its own.
  EXPECT_EQ(call(*through("http://advisor.example/v1", {{}, {}, proxy_url, {}}), hello()).content, "via proxy");
  // no_proxy sends the call directly.
  EXPECT_EQ(call(*through(direct.base_url(), {proxy_url, {}, proxy_url, "127.0.0.1"}), hello()).content, "direct");
  // Without proxies nothing of the machine's environment is used.
  env.set("http_proxy", proxy_url);
  // An empty set of proxies means none, even though http_proxy now points at the fake proxy.
  EXPECT_EQ(call(*through(direct.base_url(), {}), hello()).content, "direct");
  // Two calls went each way: the http proxy and the all_proxy call here, the no_proxy call and the
  // one without proxies to the direct server.
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(direct.requests().size(), 2u);
}

TEST_F(ProviderTest, OnePostPerCallEvenWhenTheServiceDropsIt) {
  // A service that keeps the first connection open and drops the next
  // request unanswered: a client that reused the connection would send the
  // request again on a fresh one.
  FakeChatServer fake;
  FakeReply kept = FakeReply::completion("eins");
  kept.keep_alive = true;
  FakeReply dropped = FakeReply::completion("nie");
  dropped.drop = true;
  // Replies are used in order, so the first call gets the open connection and the second is
  // dropped.
  fake.script({kept, dropped});
  auto p = provider(fake.base_url());
  EXPECT_EQ(call(*p, hello()).content, "eins");
  EXPECT_EQ(failure(*p).kind(), AiError::Kind::Upstream);
  // One for each call; a silent retry of the dropped request would make it three.
  EXPECT_EQ(fake.requests().size(), 2u);
  // The second call opened its own connection although the first was kept open, so there is no
  // reuse that could lead to a resend.
  EXPECT_EQ(fake.connections(), 2u);
}

TEST(NoopProviderTest, RefusesEverything) {
  NoopProvider p;
  EXPECT_EQ(p.id(), "noop");
  EXPECT_EQ(p.model(), "none");
  try {
    // The refusal has to come out as an exception; returning normally reaches the failure on the
    // next line.
    runtime::blocking::run_sync(p.complete(ChatRequest{"s", {{"user", "Hallo"}}}));
    ADD_FAILURE();
  } catch (const AiError& e) {
    EXPECT_EQ(e.kind(), AiError::Kind::NotConfigured);
    EXPECT_EQ(e.message(), "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)");
  }
}

}  // namespace
}  // namespace kw::test
