/*
 * Turns a chat request into one HTTP POST and its reply into either a completion or an AiError.
 * OpenAiCompatibleProvider::complete checks the key and the base URL, fills a transfer description
 * and awaits the exchange; the callback it hands over judges the reply on the transfer thread.
 * That callback works on its own copies, so the two threads share no mutable state. The helpers
 * above it read the reply's JSON and build the text of a refusal, from which spellings of the key
 * are removed before the text is shortened.
 */
#include "ai/provider.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ai/transfer.hpp"
#include "util/http_status.hpp"
#include "json/json.hpp"
#include "util/text.hpp"

namespace kw::ai {

namespace {

// How much of a refusal's error.type member reaches the log.
constexpr std::size_t kLoggedTypeBytes = 64;

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  // The length test comes first, so a string shorter than the prefix is a plain mismatch; URL
  // schemes are case-insensitive, hence the comparison without case.
  return s.size() >= prefix.size() && util::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// A header value cannot carry these: a line break would start a header of
// the key holder's choosing.
bool has_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above are negative and would count as below 0x20;
    // the cast lets UTF-8 text pass.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Replaces `what` wherever it occurs, ASCII case ignored.
void replace_all_ci(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  const std::string needle = util::ascii_lower(what);
  // Matches are sought in a lowered copy and replaced in both strings. Lowering ASCII keeps every
  // byte's position, so an offset found in one holds in the other as long as both get the same
  // replacement. The search resumes behind the inserted text, so a replacement that contains the
  // needle cannot loop forever.
  std::string lower = util::ascii_lower(s);
  for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + with.size())) {
    s.replace(at, what.size(), with);
    lower.replace(at, what.size(), with);
  }
}

// Base64 without the trailing padding, so the result is found in an echo whether or not that one
// is padded. Five bytes need 4 * ((5 + 2) / 3) = 8 characters, of which the last is padding, and 7
// are returned.
std::string base64(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes behind the text; its return value
  // leaves the NUL out, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The spellings in which a service may echo the key: as sent, trimmed,
// JSON-escaped (also with "\/"), and Base64 in both alphabets; each of
// them in any case.
std::vector<std::string> key_spellings(std::string_view api_key) {
  std::vector<std::string> out;
  // Without surrounding white space both passes yield the same spellings; the repeats cost a
  // second search and nothing else.
  for (std::string_view key : {api_key, util::trim_unicode(api_key)}) {
    if (key.empty()) continue;
    out.emplace_back(key);
    std::string escaped;
    json::write_to(escaped, std::string(key));
    // The JSON writer puts the text in quotes; an echo inside a longer string would not have them
    // next to the key.
    escaped = escaped.substr(1, escaped.size() - 2);
    out.push_back(escaped);
    std::string slashed;
    for (char c : escaped) {
      if (c == '/') slashed += '\\';
      slashed += c;
    }
    out.push_back(std::move(slashed));
    std::string b64 = base64(key);
    out.push_back(b64);
    // The URL-friendly alphabet differs from the standard one in just these two characters.
    std::replace(b64.begin(), b64.end(), '+', '-');
    std::replace(b64.begin(), b64.end(), '/', '_');
    out.push_back(std::move(b64));
  }
  // Longest first, so a longer spelling is not broken up by a shorter one.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string redact_key(std::string text, std::string_view api_key) {
  for (const auto& spelling : key_spellings(api_key)) replace_all_ci(text, spelling, "[redacted]");
  return text;
}

// Cut at a character boundary of valid UTF-8.
std::string cut_for_log(std::string text) {
  if (text.size() <= kLoggedTypeBytes) return text;
  // The text is longer than the limit here, so text[end] exists. If it is a continuation byte, the
  // cut would split a character, and end moves back to that character's first byte: a three-byte
  // character starting at 63 is dropped whole, leaving 63 bytes before the ellipsis.
  std::size_t end = kLoggedTypeBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "\u2026";
  return text;
}

// The error.type member of an OpenAI-style error body, when there is one.
std::optional<std::string> error_type(std::string_view body) {
  nlohmann::ordered_json reply;
  try {
    reply = json::parse_value(body);
  } catch (const util::Error&) {
    // A body that is not JSON is no failure here; the status text simply goes without the type.
    return std::nullopt;
  }
  static const nlohmann::ordered_json::json_pointer kType("/error/type");
  if (!reply.is_object() || !reply.contains(kType) || !reply.at(kType).is_string()) return std::nullopt;
  return reply.at(kType).get<std::string>();
}

// Throws AiError for a reply without usable text; the transfer code catches it on its own thread
// and passes it on as the outcome. The id and model in the result are the configured ones, not
// what the reply names.
ChatCompletion read_completion(const std::string& body, const std::string& id, const std::string& model) {
  nlohmann::ordered_json reply;
  try {
    reply = json::parse_value(body);
  } catch (const util::Error& e) {
    throw AiError::upstream("the reply is not JSON: " + e.message());
  }
  static const nlohmann::ordered_json::json_pointer kContent("/choices/0/message/content");
  // A missing member and an empty choices array both end here, since the pointer then resolves to
  // nothing.
  if (!reply.contains(kContent)) throw AiError::upstream("empty completion");
  const auto& content = reply.at(kContent);
  // The type is tested first because get_ref throws nlohmann's own exception on a null or other
  // non-string.
  if (!content.is_string() || content.get_ref<const std::string&>().empty())
    throw AiError::upstream("empty completion");
  return ChatCompletion{content.get<std::string>(), id, model};
}

}  // namespace

AiError AiError::not_configured() { return {Kind::NotConfigured, kNotConfiguredText}; }

// Not a coroutine, so the error is thrown by the call itself, before there is a task to await.
Task<ChatCompletion> NoopProvider::complete(ChatRequest) const { throw AiError::not_configured(); }

std::string upstream_status_text(long status, std::optional<std::string_view> body, std::string_view api_key) {
  // The range test comes before the cast, which would turn a negative status into a huge unsigned
  // number.
  std::string_view phrase = status >= 100 && status <= 999 ? util::reason_phrase(static_cast<unsigned>(status))
                                                            : std::string_view();
  if (phrase.empty()) phrase = "<unknown status code>";
  std::string text = fmt::format("{} {}: ", status, phrase);
  if (!body) return text + "body not read";
  text += fmt::format("length {}", body->size());
  // A refused key is what such a body is about; services echo it in
  // spellings no redaction can foresee.
  if (status == 401 || status == 403) return text;
  if (auto type = error_type(*body))
    text += ", error.type " + cut_for_log(redact_key(std::move(*type), api_key));
  return text;
}

// Trailing slashes go so that appending the path gives a single one: a base ending in "/v1//" is
// kept as "/v1".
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

// Written by hand to fix the member order, with strings escaped by the JSON writer. A single user
// message "Hi" gives {"messages":[{"content":"Hi","role":"user"}],"model":...,"temperature":0.4}.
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
  // A key of nothing but white space counts as no key. Otherwise it is sent untrimmed.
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
  // The proxy for the URL's scheme wins over the general one. With neither set, spec.proxy stays
  // empty, which means a direct connection.
  const auto& scheme_proxy = https ? proxies_.https : proxies_.http;
  if (scheme_proxy) {
    spec.proxy = *scheme_proxy;
  } else if (proxies_.all) {
    spec.proxy = *proxies_.all;
  }
  spec.no_proxy = proxies_.no_proxy;

  // Captures copies, not this, because it runs on the transfer thread. The order of the tests
  // matters: status 0 means no response at all, a refusal is reported by its status even if its
  // body broke off, and a 2xx reply is parsed only once it has arrived whole.
  transfer::Interpret interpret = [key = api_key_, id = id_, model = model_](transfer::Exchange x) -> transfer::Outcome {
    if (x.status == 0) return AiError::upstream(x.failure.empty() ? "no response" : x.failure);
    if (x.status < 200 || x.status > 299)
      return AiError::upstream(upstream_status_text(
          x.status, x.complete ? std::optional<std::string_view>(x.body) : std::nullopt, key));
    if (!x.complete) return AiError::upstream(x.failure);
    return read_completion(x.body, id, model);
  };
  auto outcome = co_await transfer::perform(std::move(spec), std::move(interpret));
  // Failures travel between the threads as values and become exceptions again here, in the
  // awaiting coroutine.
  if (auto* failure = std::get_if<AiError>(&outcome)) throw std::move(*failure);
  co_return std::get<ChatCompletion>(std::move(outcome));
}

}  // namespace kw::ai
