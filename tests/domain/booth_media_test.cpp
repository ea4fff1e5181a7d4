// Booth images: the kind word and what decides an image's type.
#include "domain/booth_media.hpp"

#include <gtest/gtest.h>

namespace kw::test::domain_booth_media {
using namespace kw::domain;
using namespace kw::domain::booth_media;
namespace {

// The kind word is compared whole and with its case, unlike a declared image type, which the
// second test shows being trimmed and matched in any case.
TEST(BoothMediaKind, PathWordsAreExact) {
  EXPECT_EQ(parse_kind("logo"), BoothMediaKind::Logo);
  EXPECT_EQ(parse_kind("advertisement"), BoothMediaKind::Advertisement);
  for (const char* word : {"Logo", "logo ", " logo", "", "ad", "banner", "advertisements"})
    EXPECT_FALSE(parse_kind(word)) << word;
  // The limits are in bytes: 2 * 1024 * 1024 = 2097152 for a logo and twice that for an
  // advertisement.
  EXPECT_EQ(max_size(BoothMediaKind::Logo), 2097152u);
  EXPECT_EQ(max_size(BoothMediaKind::Advertisement), 4194304u);
}

// Folds both outcomes into one string so that a table row can state either: "image/png png" for a
// detected image, the error's detail for a refusal. The kind is checked here, so a refusal of
// another kind fails even when its text matches.
std::string detected(std::string_view bytes, std::optional<std::string> declared) {
  try {
    const DetectedImage d = detect_image(bytes, declared);
    return std::string(d.content_type) + " " + std::string(d.extension);
  } catch (const BoothMediaError& e) {
    EXPECT_EQ(e.kind(), BoothMediaError::Kind::BadRequest);
    return e.detail();
  }
}

TEST(DetectImage, SignatureFirstThenTheDeclaredType) {
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1a\n"s;
  const std::string jpeg = "\xff\xd8\xff"s;
  // The s suffix keeps the four zero bytes, giving 12 bytes; a plain C string would end after
  // "RIFF".
  const std::string webp = "RIFF\0\0\0\0WEBP"s;
  const std::optional<std::string> none;
  const std::string refused = "unsupported image type (png, jpeg, webp only)";
  struct Case {
    std::string bytes;
    std::optional<std::string> declared;
    std::string expected;
  };
  // A complete signature wins over the declared type, so jpeg bytes declared as gif are still
  // jpeg. With a signature cut short, the declaration decides: 11 of the 12 webp bytes pass with
  // "image/webp". Parameters may follow "image/png" or "image/jpeg" directly after the semicolon,
  // but a space before it is refused, and the short form "image/jpg" is accepted only without
  // parameters.
  const Case cases[] = {
      {png, none, "image/png png"},
      {png + "rest", "image/jpeg", "image/png png"},
      {jpeg, "image/gif", "image/jpeg jpg"},
      {webp + "VP8 ", none, "image/webp webp"},
      {png.substr(0, 7), none, refused},
      {"\xff\xd8"s, none, refused},
      {"\xff\xd8"s, "image/jpeg", "image/jpeg jpg"},
      {webp.substr(0, 11), "image/webp", "image/webp webp"},
      {"RIFF\0\0\0\0WAVE"s, none, refused},
      {"GIF89a", "image/gif", refused},
      {"plain", " IMAGE/PNG; q=1 ", "image/png png"},
      {"plain", "image/png;", "image/png png"},
      {"plain", "image/pngx", refused},
      {"plain", "image/png ;x", refused},
      {"plain", "image/jpg", "image/jpeg jpg"},
      {"plain", "image/jpg;x=1", refused},
      {"plain", "Image/JPEG;charset=x", "image/jpeg jpg"},
      {"plain", "\u00a0image/webp\t", "image/webp webp"},
      {"plain", "", refused},
      {"", "image/png", "image/png png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + " / " + c.declared.value_or("<none>"));
    EXPECT_EQ(detected(c.bytes, c.declared), c.expected);
  }
}

}  // namespace
}  // namespace kw::test::domain_booth_media
