/*
 * Feeds in-memory request bodies to the multipart form reader and compares the parts that come
 * out, then checks how text is decoded from bytes and a charset label. form_request turns a body
 * and a step size into a POST request, Reader::open takes that request, and read_form drains the
 * reader into plain structs. Broken input has to surface as Error, from Reader::open for an
 * unusable content type or from the reads for a broken body. run_sync drives the coroutines, so
 * the tests stay ordinary blocking functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "http/multipart.hpp"
#include "runtime/blocking.hpp"
#include "support/memory_body.hpp"

namespace kw::test {
using namespace kw::http;
using namespace kw::http::multipart;
namespace {

Request form_request(std::string body, std::size_t step, std::string content_type = "multipart/form-data; boundary=XyZ",
                     std::uint64_t limit = 1 << 20) {
  auto req = Request::make("POST", "/upload");
  req.headers.add("content-type", std::move(content_type));
  // A few bytes at a time, so delimiters fall across reads.
  req.body = memory_body(std::move(body), step);
  // The limit belongs to the body object, so it is set after the new body has been assigned.
  req.body.set_limit(limit);
  return req;
}

struct Part {
  std::optional<std::string> name, file_name, content_type;
  std::string bytes;
};

// Takes the reader by value, so it lives in the coroutine's frame while the task runs. An empty
// head ends the form, and a read of 0 bytes ends the current part.
Task<std::vector<Part>> read_form(Reader form, std::size_t piece) {
  std::vector<Part> parts;
  while (true) {
    auto head = co_await form.next_part();
    if (!head) break;
    Part p{head->name, head->file_name, head->content_type, {}};
    std::vector<char> buf(piece);
    while (true) {
      auto n = co_await form.read_some(buf);
      if (n == 0) break;
      p.bytes.append(buf.data(), n);
    }
    parts.push_back(std::move(p));
  }
  co_return parts;
}

// The line break before a delimiter belongs to the delimiter, so the second part keeps the two
// line breaks that end its own text. That part also has blanks after its delimiter, an escaped
// quote in its file name and a line that starts like a delimiter.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"metadata\"\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "\r\n"
    "{\"slug\":\"a\"}\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"scene\"; filename=\"we\\\"ird;name.pck\"\r\n"
    "\r\n"
    "line\r\n--XyNot the end\r\n\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Type: not a type\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

TEST(Multipart, ReadsPartsWhateverTheirPiecesAndTheDelimiterSplit) {
  for (std::size_t step : {1u, 3u, 7u, 1000u}) {
    for (std::size_t piece : {1u, 5u, 4096u}) {
      auto parts = runtime::blocking::run_sync(read_form(Reader::open(form_request(kForm, step)), piece));
      ASSERT_EQ(parts.size(), 3u) << step << "/" << piece;
      EXPECT_EQ(parts[0].name, "metadata");
      EXPECT_EQ(parts[0].content_type, "application/json; charset=utf-8");
      EXPECT_EQ(parts[0].bytes, "{\"slug\":\"a\"}");
      EXPECT_EQ(parts[1].name, "scene");
      EXPECT_EQ(parts[1].file_name, "we\"ird;name.pck");
      EXPECT_EQ(parts[1].content_type, std::nullopt);
      EXPECT_EQ(parts[1].bytes, "line\r\n--XyNot the end\r\n\r\n");
      EXPECT_EQ(parts[2].name, std::nullopt);
      // A Content-Type that does not parse leaves the field empty and does not fail the form.
      EXPECT_EQ(parts[2].content_type, std::nullopt);
      EXPECT_EQ(parts[2].bytes, "");
    }
  }
}

TEST(Multipart, SkipsUnreadPartsAndReadsTextWithinABound) {
  // The lambda captures nothing and becomes a plain function pointer, so the suspended coroutine
  // depends on no closure object.
  Task<std::string> (*second_text)(Reader) = [](Reader form) -> Task<std::string> {
    co_await form.next_part();  // left unread
    // Has to skip the 12 unread bytes of the first part to find this head.
    auto head = co_await form.next_part();
    co_return co_await form.read_all(100);
  };
  EXPECT_EQ(runtime::blocking::run_sync(second_text(Reader::open(form_request(kForm, 2)))), "line\r\n--XyNot the end\r\n\r\n");
  Task<std::string> (*too_long)(Reader) = [](Reader form) -> Task<std::string> {
    co_await form.next_part();
    co_return co_await form.read_all(5);
  };
  EXPECT_THROW(runtime::blocking::run_sync(too_long(Reader::open(form_request(kForm, 2)))), Error);
}

TEST(Multipart, RefusesBrokenForms) {
  const std::string truncated = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end";
  const std::string bad_line = "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--";
  const std::string glued = "--XyZ\r\n\r\nx\r\n--XyZjunk\r\n";
  const std::string empty;
  // In turn: no closing delimiter, a header line without a colon, text glued to a delimiter, and
  // no delimiter at all. Each must end in the same message.
  for (const auto* body : {&truncated, &bad_line, &glued, &empty}) {
    try {
      runtime::blocking::run_sync(read_form(Reader::open(form_request(*body, 4)), 64));
      ADD_FAILURE() << *body;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kReadError);
    }
  }
  // Past the route's body limit: a read error of the part being read.
  std::string big = "--XyZ\r\nContent-Disposition: form-data; name=\"scene\"\r\n\r\n" + std::string(5000, 'x') +
                    "\r\n--XyZ--\r\n";
  EXPECT_THROW(runtime::blocking::run_sync(read_form(Reader::open(form_request(big, 512, "multipart/form-data; boundary=XyZ",
                                                                            1000)),
                                                  64)),
               Error);
}

TEST(Multipart, NeedsAMultipartContentTypeWithABoundary) {
  const char* refused[] = {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                           "multipart/mixed; boundary=a", "multipart/form-data; boundary=\"unclosed",
                           "multipart/form-data; boundary=a\x01"};
  for (const char* ct : refused) {
    try {
      // Throws from the call itself, before any part is read, so no coroutine has to run.
      Reader::open(form_request("", 1, ct));
      ADD_FAILURE() << ct;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kBoundaryError) << ct;
    }
  }
  auto none = Request::make("POST", "/x");
  EXPECT_THROW(Reader::open(none), Error);
  // The type matches in any letter case, another parameter may come first, and quotes let the
  // boundary contain a space.
  std::string quoted = "--a b\r\n\r\nv\r\n--a b--";
  auto parts = runtime::blocking::run_sync(
      read_form(Reader::open(form_request(quoted, 3, "Multipart/Form-Data; charset=x; boundary=\"a b\"")), 16));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].bytes, "v");
}

TEST(DecodeText, FollowsLabelAndByteOrderMark) {
  // The literal is split before the e because a hex escape swallows every hex digit that follows
  // it.
  EXPECT_EQ(decode_text("Gr\xfc\xdf" "e", "ISO-8859-1"), "Gr\u00fc\u00dfe");
  EXPECT_EQ(decode_text("Gr\xfc\xdf" "e", "windows-1252"), "Gr\u00fc\u00dfe");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF" "abc", "ISO-8859-1"), "abc");  // the mark wins and is removed
  // The length is given because the text holds zero bytes. FF FE marks little-endian UTF-16, so 61
  // 00 and FC 00 become two characters.
  EXPECT_EQ(decode_text(std::string("\xFF\xFE" "a\0\xfc\0", 6), std::nullopt), "a\u00fc");
  EXPECT_EQ(decode_text(std::string("\xFE\xFF\0a", 4), "utf-8"), "a");
  EXPECT_EQ(decode_text("ok \xff", "no-such-charset"), "ok \uFFFD");
  EXPECT_EQ(decode_text("ok \xc3", std::nullopt), "ok \uFFFD");
  EXPECT_EQ(decode_text("\u00e4", "UTF-8"), "\u00e4");
}

// A part's text is repaired as every other text: one U+FFFD per maximal
// subpart, whichever label names UTF-8.
TEST(DecodeText, RepairsUtf8LikeTheRestOfTheServer) {
  for (const char* label : {"utf-8", "ibm-1208", "no-such-charset"}) {
    // E2 82 is a three-byte sequence cut off by the b, so both bytes together give one U+FFFD, as
    // do F0 9F 98 at the end.
    EXPECT_EQ(decode_text("a\xe2\x82" "b\xf0\x9f\x98", label), "a\uFFFDb\uFFFD") << label;
    // ED cannot be followed by A0 in UTF-8, so no two of these bytes belong together and each is
    // replaced alone.
    EXPECT_EQ(decode_text("\xEF\xBB\xBF\xed\xa0\x80", label), "\uFFFD\uFFFD\uFFFD") << label;
  }
}

}  // namespace
}  // namespace kw::test
