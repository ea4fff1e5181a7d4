/*
 * Finds the parts of a form in a sliding buffer over the request body. next_head skips to the next
 * delimiter, parses the header block and enters InPart; read_piece then hands out bytes until
 * part_bytes meets the following delimiter and sets AfterDelimiter. The coroutines share one State
 * through shared_ptr copies, so it stays alive even if the Reader goes before they finish. Because
 * they all move pos and phase, calls must run one after another: next_part first, then the reads.
 */
#include "http/multipart.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/syntax.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::http::multipart {

namespace {

constexpr std::size_t kFillSize = 65536;
constexpr std::size_t kMaxHeadBytes = 16384;

Error read_error() { return Error(kReadError); }

}  // namespace

struct Reader::State {
  Body body;
  std::string delimiter;  // CRLF "--" boundary
  // The first delimiter has no CRLF in front; starting the buffer with one
  // lets every delimiter be found the same way (and skips a preamble).
  std::string buf = "\r\n";
  std::size_t pos = 0;
  enum class Phase { BeforeFirst, InPart, AfterDelimiter, Done } phase = Phase::BeforeFirst;
  bool body_ended = false;
};

namespace {

using State = Reader::State;

// Appends the next piece of the body; false at its end.
Task<bool> fill(std::shared_ptr<State> s) {
  if (s->body_ended) co_return false;
  // Consumed bytes are dropped only once more than 65536 have piled up, which spares moving the
  // tail on every call. This resets pos, so offsets and views into buf taken before a fill are
  // void afterwards.
  if (s->pos > kFillSize) {
    s->buf.erase(0, s->pos);
    s->pos = 0;
  }
  std::size_t before = s->buf.size();
  s->buf.resize(before + kFillSize);
  std::size_t got = 0;
  bool refused = false;
  try {
    got = co_await s->body.read_some(std::span<char>(s->buf.data() + before, kFillSize));
  } catch (const Rejection&) {
    refused = true;
  }
  if (refused) {
    // Cuts off the unfilled tail, which would otherwise be searched as if it were part data.
    s->buf.resize(before);
    throw read_error();  // the body limit or a broken connection
  }
  s->buf.resize(before + got);
  if (got == 0) s->body_ended = true;
  co_return got > 0;
}

// Part bytes up to the next delimiter; 0 once it is reached (then consumed).
Task<std::size_t> part_bytes(std::shared_ptr<State> s, char* into, std::size_t size) {
  while (true) {
    auto found = s->buf.find(s->delimiter, s->pos);
    if (found != std::string::npos) {
      std::size_t avail = found - s->pos;
      // A delimiter right at pos means the part's bytes are all handed out. Bytes in front of it
      // are returned first, so 0 comes on a later call, and pos then stands just behind the
      // boundary.
      if (avail == 0) {
        s->pos = found + s->delimiter.size();
        s->phase = State::Phase::AfterDelimiter;
        co_return 0;
      }
      std::size_t n = std::min(avail, size);
      std::memcpy(into, s->buf.data() + s->pos, n);
      s->pos += n;
      co_return n;
    }
    // Keep what could be the start of a delimiter.
    std::size_t keep = s->delimiter.size() - 1;
    // With the 6-byte delimiter CRLF--XY, 5 bytes stay back: 20 unread bytes without a match yield
    // at most 15, and the other 5 wait until a fill shows whether they begin a delimiter.
    std::size_t held = s->buf.size() - s->pos;
    if (held > keep && size > 0) {
      std::size_t n = std::min(held - keep, size);
      std::memcpy(into, s->buf.data() + s->pos, n);
      s->pos += n;
      co_return n;
    }
    bool more = co_await fill(s);
    if (!more) throw read_error();  // the form ends inside a part
  }
}

Task<bool> ensure(std::shared_ptr<State> s, std::size_t n) {
  while (s->buf.size() - s->pos < n) {
    bool more = co_await fill(s);
    if (!more) co_return false;
  }
  co_return true;
}

PartHead parse_head(std::string_view block) {
  PartHead head;
  std::size_t i = 0;
  while (i < block.size()) {
    auto end = block.find("\r\n", i);
    auto line = block.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? block.size() : end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) throw read_error();
    head.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
  if (auto cd = head.headers.get("content-disposition")) {
    // A header that does not parse is no failure: name and file_name stay unset, while the raw
    // field remains in headers.
    if (auto p = parse_parameters(*cd)) {
      if (auto* name = p->find("name")) head.name = *name;
      if (auto* file = p->find("filename")) head.file_name = *file;
    }
  }
  if (auto ct = head.headers.get("content-type")) {
    if (auto p = parse_parameters(*ct); p && p->is_media_type()) head.content_type = std::string(trim_ows(*ct));
  }
  return head;
}

Task<std::optional<PartHead>> next_head(std::shared_ptr<State> s) {
  if (s->phase == State::Phase::Done) co_return std::nullopt;
  if (s->phase != State::Phase::AfterDelimiter) {
    // part_bytes does the skipping both for the preamble and for the unread rest of a part; the
    // bytes are thrown away but still count towards the body's limit.
    char scratch[16384];
    while (true) {
      std::size_t skipped = co_await part_bytes(s, scratch, sizeof scratch);
      if (skipped == 0) break;
    }
  }
  bool enough = co_await ensure(s, 2);
  if (!enough) throw read_error();
  if (s->buf.compare(s->pos, 2, "--") == 0) {
    s->phase = State::Phase::Done;  // whatever follows is the epilogue
    co_return std::nullopt;
  }
  // Transport padding, then the line break that ends the delimiter line.
  while (true) {
    enough = co_await ensure(s, 2);
    if (!enough) throw read_error();
    char c = s->buf[s->pos];
    if (c == ' ' || c == '\t') {
      ++s->pos;
      continue;
    }
    if (s->buf.compare(s->pos, 2, "\r\n") != 0) throw read_error();
    s->pos += 2;
    break;
  }
  std::size_t end;
  while (true) {
    if (s->buf.compare(s->pos, 2, "\r\n") == 0) {
      end = s->pos;  // no header lines at all
      break;
    }
    end = s->buf.find("\r\n\r\n", s->pos);
    if (end != std::string::npos) {
      // Moves end past the last header's CRLF: for "A: b" CRLF CRLF at pos 0 the match is at 4 and
      // end becomes 6, so the block is 4 bytes long and the part's data starts at 8.
      end += 2;
      break;
    }
    // Stops the buffer from growing while no blank line turns up; the check after the loop catches
    // a long block that arrived whole in one fill.
    if (s->buf.size() - s->pos > kMaxHeadBytes) throw read_error();
    bool more = co_await fill(s);
    if (!more) throw read_error();
  }
  if (end - s->pos > kMaxHeadBytes) throw read_error();
  auto block = std::string_view(s->buf).substr(s->pos, end > s->pos ? end - s->pos - 2 : 0);
  auto head = parse_head(block);
  s->pos = end + 2;
  s->phase = State::Phase::InPart;
  co_return head;
}

Task<std::size_t> read_piece(std::shared_ptr<State> s, char* into, std::size_t size) {
  // In the other phases no part is open, so a read after the part's end gives 0 again instead of
  // running into the next part's head.
  if (s->phase != State::Phase::InPart) co_return 0;
  co_return co_await part_bytes(s, into, size);
}

Task<std::string> read_rest(std::shared_ptr<State> s, std::size_t max) {
  std::string out;
  char buf[16384];
  while (true) {
    std::size_t n = co_await read_piece(s, buf, sizeof buf);
    if (n == 0) break;
    // Checked before appending, so out never grows past max; exactly max bytes are still accepted.
    if (out.size() + n > max) throw read_error();
    out.append(buf, n);
  }
  co_return out;
}

// ICU calls this for bad input with the error already in err; clearing it lets the conversion go
// on behind the replaced sequence. Reasons above UCNV_IRREGULAR are reset, close and clone
// notices, which must write nothing.
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                     UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Through ICU; nothing when it does not know the label.
std::optional<std::string> decode_with(const char* name, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name, &err);
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // Another label for UTF-8: our own decoder, so the repair is the same as
  // for an unlabelled part.
  if (std::string_view(ucnv_getName(conv, &err)) == "UTF-8") {
    ucnv_close(conv);
    return util::utf8::repair(bytes);
  }
  ucnv_setToUCallBack(conv, substitute_fffd, nullptr, nullptr, nullptr, &err);
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  ucnv_close(conv);
  if (U_FAILURE(err)) return std::nullopt;
  // A UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two units), so
  // 10 units get 34 bytes and the text fits.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::optional<std::string> PartHead::charset() const {
  if (!content_type) return std::nullopt;
  auto p = parse_parameters(*content_type);
  if (!p) return std::nullopt;
  const auto* c = p->find("charset");
  return c ? std::optional<std::string>(*c) : std::nullopt;
}

Reader Reader::open(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !is_visible_text(*ct)) throw Error(kBoundaryError);
  auto p = parse_parameters(*ct);
  if (!p || !util::iequals_ascii(p->value, "multipart/form-data")) throw Error(kBoundaryError);
  const auto* boundary = p->find("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) throw Error(kBoundaryError);
  Reader r;
  r.state_ = std::make_shared<State>();
  r.state_->body = req.body;
  r.state_->delimiter = "\r\n--" + *boundary;
  return r;
}

Task<std::optional<PartHead>> Reader::next_part() const { return next_head(state_); }

Task<std::size_t> Reader::read_some(std::span<char> into) const { return read_piece(state_, into.data(), into.size()); }

Task<std::string> Reader::read_all(std::size_t max) const { return read_rest(state_, max); }

std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
  // The mark is looked at before the label: the bytes FF FE 41 00 give "A" whatever charset the
  // part claims.
  if (bytes.starts_with("\xEF\xBB\xBF")) return util::utf8::repair(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2)).value_or("");
  if (bytes.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2)).value_or("");
  if (label) {
    auto l = util::ascii_lower(trim_ows(*label));
    if (!l.empty() && l != "utf-8" && l != "utf8" && l != "unicode-1-1-utf-8") {
      // A label ICU cannot open, or a failed conversion, falls through to the UTF-8 repair below.
      if (auto text = decode_with(l.c_str(), bytes)) return *text;
    }
  }
  return util::utf8::repair(bytes);
}

}  // namespace kw::http::multipart
