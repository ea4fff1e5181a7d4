#include "ai/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ai/transfer.hpp"
#include "util/utf8.hpp"
#include "util/http_status.hpp"
#include "json/json.hpp"
#include "util/text.hpp"

namespace kw::ai {

namespace {

// What of a refusal's body reaches the log.
constexpr std::size_t kLoggedBodyBytes = 512;

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// A header value cannot carry these: a line break would start a header of
// the key holder's choosing.
bool has_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Cut at a character boundary of valid UTF-8.
std::string cut_for_log(std::string text) {
  if (text.size() <= kLoggedBodyBytes) return text;
  std::size_t end = kLoggedBodyBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "\u2026";
  return text;
}

ChatCompletion read_completion(const std::string& body, const std::string& id, const std::string& model) {
  nlohmann::ordered_json reply;
  try {
    reply = json::parse_value(body);
  } catch (const util::Error& e) {
    throw AiError::upstream("the reply is not JSON: " + e.message());
  }
  static const nlohmann::ordered_json::json_pointer kContent("/choices/0/message/content");
  if (!reply.contains(kContent)) throw AiError::upstream("empty completion");
  const auto& content = reply.at(kContent);
  if (!content.is_string() || content.get_ref<const std::string&>().empty())
    throw AiError::upstream("empty completion");
  return ChatCompletion{content.get<std::string>(), id, model};
}

}  // namespace

AiError AiError::not_configured() { return {Kind::NotConfigured, kNotConfiguredText}; }

Task<ChatCompletion> NoopProvider::complete(ChatRequest) const { throw AiError::not_configured(); }

std::string upstream_status_text(long status, std::string_view body, std::string_view api_key) {
  std::string text = util::utf8::repair(body);
  replace_all(text, api_key, "[redacted]");
  replace_all(text, util::trim_unicode(api_key), "[redacted]");
  std::string_view phrase = status >= 100 && status <= 999 ? util::reason_phrase(static_cast<unsigned>(status))
                                                            : std::string_view();
  if (phrase.empty()) phrase = "<unknown status code>";
  return fmt::format("{} {}: {}", status, phrase, cut_for_log(std::move(text)));
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(Private, std::string id, std::string model, std::string base_url,
                                                   std::string api_key, std::chrono::milliseconds timeout,
                                                   Proxies proxies)
    : id_(std::move(id)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      timeout_(timeout),
      proxies_(std::move(proxies)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::shared_ptr<OpenAiCompatibleProvider> OpenAiCompatibleProvider::with_timeout(std::string id, std::string model,
                                                                                 std::string base_url,
                                                                                 std::string api_key,
                                                                                 std::chrono::milliseconds timeout,
                                                                                 Proxies proxies) {
  return std::make_shared<OpenAiCompatibleProvider>(Private{}, std::move(id), std::move(model), std::move(base_url),
                                                    std::move(api_key), timeout, std::move(proxies));
}

std::string OpenAiCompatibleProvider::request_body(const ChatRequest& request) const {
  std::string out = "{\"messages\":[";
  bool first = true;
  auto add = [&](const std::string& role, const std::string& content) {
    if (!first) out += ',';
    first = false;
    out += "{\"content\":";
    json::write_to(out, content);
    out += ",\"role\":";
    json::write_to(out, role);
    out += '}';
  };
  if (request.system) add("system", *request.system);
  for (const auto& m : request.messages) add(m.role, m.content);
  out += "],\"model\":";
  json::write_to(out, model_);
  out += ",\"temperature\":0.4}";
  return out;
}

Task<ChatCompletion> OpenAiCompatibleProvider::complete(ChatRequest request) const {
  if (util::trim_unicode(api_key_).empty()) throw AiError::not_configured();
  if (has_control_bytes(api_key_)) throw AiError::upstream("the API key holds control characters; nothing was sent");
  std::string url = fmt::format("{}/chat/completions", base_url_);
  bool https = starts_with_ascii_ci(url, "https://");
  if (!https && !starts_with_ascii_ci(url, "http://"))
    throw AiError::upstream("the base URL is not an absolute http or https URL");

  transfer::Spec spec;
  spec.url = std::move(url);
  spec.body = request_body(request);
  spec.headers = {"Authorization: Bearer " + api_key_, "Content-Type: application/json",
                  // No interim answer to wait for before the body goes out.
                  "Expect:"};
  spec.timeout = timeout_;
  const auto& scheme_proxy = https ? proxies_.https : proxies_.http;
  if (scheme_proxy) {
    spec.proxy = *scheme_proxy;
  } else if (proxies_.all) {
    spec.proxy = *proxies_.all;
  }
  spec.no_proxy = proxies_.no_proxy;

  transfer::Interpret interpret = [key = api_key_, id = id_, model = model_](transfer::Exchange x) -> transfer::Outcome {
    if (x.status == 0) return AiError::upstream(x.failure.empty() ? "no response" : x.failure);
    if (x.status < 200 || x.status > 299)
      return AiError::upstream(upstream_status_text(x.status, x.complete ? x.body : std::string(), key));
    if (!x.complete) return AiError::upstream(x.failure);
    return read_completion(x.body, id, model);
  };
  auto outcome = co_await transfer::perform(std::move(spec), std::move(interpret));
  if (auto* failure = std::get_if<AiError>(&outcome)) throw std::move(*failure);
  co_return std::get<ChatCompletion>(std::move(outcome));
}

}  // namespace kw::ai
