/*
 * Reads request bodies under a byte limit and takes apart targets, path parameters and form text.
 * Body's read_all and read_some both go through read_piece, which counts into one State, so bytes
 * taken by an earlier read_some are missing from read_all and still use up the limit.
 * Request::make leaves path and query percent-encoded; param and form_pairs decode after the
 * splitting, so an encoded separator stays data.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>

#include "log/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::http {

struct Body::State {
  std::shared_ptr<BodySource> source;  // null: the empty body
  std::optional<std::uint64_t> declared;
  std::uint64_t limit = kDefaultBodyLimit;
  std::uint64_t consumed = 0;
  bool finished = false;
};

namespace {

Rejection too_large() { return Rejection(413, "Failed to buffer the request body: length limit exceeded"); }

Task<std::size_t> read_piece(std::shared_ptr<Body::State> s, char* data, std::size_t size) {
  // Comes before source is touched: the empty body is finished from the start and its source is
  // null.
  if (s->finished || size == 0) co_return 0;
  // A streamed body is refused only once more than the limit has arrived,
  // inside whatever part its reader is at; an announced length alone is not.
  if (s->consumed > s->limit) throw too_large();
  // One byte past the limit is enough to know it was exceeded.
  std::uint64_t room = s->limit - s->consumed + 1;
  // With limit 10 and 8 bytes consumed, room is 3: getting 2 bytes is still accepted, while
  // getting 3 makes consumed 11 and is refused.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  std::size_t got = co_await s->source->read_some(data, want);
  if (got == 0) {
    s->finished = true;
    co_return 0;
  }
  s->consumed += got;
  if (s->consumed > s->limit) throw too_large();
  co_return got;
}

Task<std::string> read_everything(std::shared_ptr<Body::State> s) {
  std::string out;
  if (s->declared && *s->declared > s->limit) throw too_large();
  // Memory follows the bytes that arrived, never the declared length: the
  // buffer starts small and at most doubles as the body fills it.
  constexpr std::size_t kStep = 16384;
  if (s->declared) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*s->declared, kStep)));
  while (true) {
    std::size_t before = out.size();
    std::size_t chunk = std::max<std::size_t>(kStep, out.capacity() - before);
    out.resize(before + chunk);
    std::size_t got = co_await read_piece(s, out.data() + before, chunk);
    // Cuts the buffer back to what arrived: if the first 16384-byte chunk brings 5000, out is 5000
    // long and the next read goes in at offset 5000.
    out.resize(before + got);
    if (got == 0) break;
  }
  co_return out;
}

}  // namespace

Body::Body() : state_(std::make_shared<State>()) { state_->finished = true; }

Body Body::from_source(std::shared_ptr<BodySource> source, std::optional<std::uint64_t> declared_length) {
  Body b;
  // The default constructor marks the body finished, which would make read_piece return 0 without
  // asking the source.
  b.state_->finished = false;
  b.state_->source = std::move(source);
  b.state_->declared = declared_length;
  return b;
}

std::optional<std::uint64_t> Body::declared_length() const { return state_->declared; }
std::uint64_t Body::limit() const { return state_->limit; }
void Body::set_limit(std::uint64_t bytes) { state_->limit = bytes; }
bool Body::finished() const { return state_->finished; }

Task<std::string> Body::read_all() const { return read_everything(state_); }

Task<std::size_t> Body::read_some(std::span<char> into) const {
  return read_piece(state_, into.data(), into.size());
}

Request Request::make(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view t(r.target);
  // The absolute form ("http://host/path") names the path after the authority.
  if (!t.starts_with('/')) {
    auto scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
      auto path_start = t.find_first_of("/?", scheme_end + 3);
      // What follows the authority is kept: "/a?b=1" is split further below, a bare "?b=1" gets
      // the path "/" and the query "b=1", and nothing at all becomes "/".
      t = path_start == std::string_view::npos ? std::string_view("/") : t.substr(path_start);
      if (t.starts_with('?')) {
        r.path = "/";
        r.query = std::string(t.substr(1));
        return r;
      }
    }
  }
  auto q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  return r;
}

std::string Request::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.name != name) continue;
    auto value = percent_decode(p.raw);
    // Tested after decoding, because escapes such as %FF turn plain ASCII into bytes that are not
    // UTF-8.
    if (!util::utf8::is_valid(value))
      throw Rejection(400, "Invalid URL: Invalid UTF-8 in `" + p.name + "`");
    return value;
  }
  throw std::out_of_range("no path parameter " + std::string(name));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits: %41 gives 4 * 16 + 1 = 65, "A", while "%zz" or a "%4" at the
    // end is kept as it stands. The output is not scanned again, so %2541 gives %41.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = util::hex::digit(text[i + 1]), lo = util::hex::digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  const auto decode = [](std::string_view part) {
    // Plus signs become spaces before percent-decoding, so %2B still comes out as a plus.
    std::string plus(part);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces are dropped but empty values kept: "a=1&&b=x%3Dy&c" gives a with "1", b with
    // "x=y" and c with "".
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace kw::http
