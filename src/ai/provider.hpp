#pragma once
// The advisor's way to a chat-completions service: one request in, the first
// choice's text out. Providers are immutable and shared between any number
// of concurrent calls; a call holds its own handle, so it may outlive the
// hub's copy of it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai_settings.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw::ai {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::optional<std::string> system;  // sent first with role "system" when present
  std::vector<ChatMessage> messages;  // oldest first
};

struct ChatCompletion {
  std::string content;  // never empty
  std::string provider;
  std::string model;
};

// The advisor's error. Upstream texts go to the log only (the client sees the
// generic server-error text); none of them ever holds the API key.
class AiError : public util::Error {
 public:
  enum class Kind { NotConfigured, BadRequest, Upstream };

  static AiError not_configured();
  static AiError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static AiError upstream(std::string message) { return {Kind::Upstream, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }

 private:
  AiError(Kind kind, std::string message) : util::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

inline constexpr const char* kNotConfiguredText = "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)";

class AiProvider {
 public:
  virtual ~AiProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string model() const = 0;
  // One call of the service; throws AiError.
  virtual Task<ChatCompletion> complete(ChatRequest request) const = 0;
};

// In force while the advisor is off or its provider id is not supported.
class NoopProvider final : public AiProvider {
 public:
  std::string id() const override { return "noop"; }
  std::string model() const override { return "none"; }
  Task<ChatCompletion> complete(ChatRequest request) const override;
};

// Largest reply read from the service; a longer one is an upstream failure.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

// An OpenAI-style chat-completions client: one POST to
// "{base_url}/chat/completions" per call on a connection of its own (so
// nothing is ever sent twice), no retries, no redirects, http and
// https only, certificates checked against the system store, through the
// proxies that start-up read from the standard variables.
class OpenAiCompatibleProvider final : public AiProvider {
 public:
  static std::shared_ptr<OpenAiCompatibleProvider> with_timeout(std::string id, std::string model,
                                                                std::string base_url, std::string api_key,
                                                                std::chrono::milliseconds timeout,
                                                                domain::ai_settings::ProxySettings proxies = {});

  std::string id() const override { return id_; }
  std::string model() const override { return model_; }
  Task<ChatCompletion> complete(ChatRequest request) const override;

  // The base URL with its trailing slashes removed.
  const std::string& base_url() const noexcept { return base_url_; }

  using Proxies = domain::ai_settings::ProxySettings;
  // The request body as sent: members in name order, compact.
  std::string request_body(const ChatRequest& request) const;

  struct Private {};
  OpenAiCompatibleProvider(Private, std::string id, std::string model, std::string base_url, std::string api_key,
                           std::chrono::milliseconds timeout, Proxies proxies);

 private:
  std::string id_;
  std::string model_;
  std::string base_url_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
  Proxies proxies_;
};

// The message of a non-2xx reply: "503 Service Unavailable: length 4", then
// ", error.type " and that member of an error body where there is one, cut
// short and stripped of every spelling of `api_key`, since services echo what
// they were sent. Of a 401 or 403 only the length; of a body that could not be
// read (absent) "body not read".
std::string upstream_status_text(long status, std::optional<std::string_view> body, std::string_view api_key);

}  // namespace kw::ai
