// Booth images.
#include "domain/booth_media.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kw::domain::booth_media {

namespace {

// These constants hold views of string literals, so a DetectedImage copied from them stays valid
// for as long as the program runs.
constexpr DetectedImage kPng{"image/png", "png"};
constexpr DetectedImage kJpeg{"image/jpeg", "jpg"};
constexpr DetectedImage kWebp{"image/webp", "webp"};
constexpr const char* kUnsupported = "unsupported image type (png, jpeg, webp only)";

constexpr StoredAs<BoothMediaError> stored{};

// Awaits a content store call and turns its ContentStoreError into a BoothMediaError of kind
// Store; other exceptions pass through unchanged. A successful call returns inside the try block,
// so the final throw is reached only with failure set.
template <class T>
Task<T> filed(Task<T> call) {
  std::optional<content_store::ContentStoreError> failure;
  try {
    co_return co_await std::move(call);
  } catch (const content_store::ContentStoreError& e) {
    failure = e;
  }
  throw BoothMediaError::store(*failure);
}

// Serves both as the check before a change and as the read back after it. A missing row becomes
// ProfessionNotFound carrying the slug.
Task<profession::Profession> existing(db::Db& db, const std::string& slug) {
  auto p = co_await stored(db.get_profession(slug));
  if (!p) throw BoothMediaError::profession_not_found(slug);
  co_return std::move(*p);
}

// Accepts the bare type or the type directly followed by parameters: "image/png;x=1" matches
// "image/png", while "image/pngx" does not. The size comparison comes first so that the byte after
// the type exists when it is read.
bool declared_as(std::string_view declared, std::string_view type) {
  return declared == type || (declared.size() > type.size() && declared.starts_with(type) &&
                              declared[type.size()] == ';');
}

// A stored path is trusted only as a plain file name directly in "media/",
// so a tampered row cannot point the stream anywhere else.
bool is_media_file_path(std::string_view path) {
  constexpr std::string_view kDir = "media/";
  if (!path.starts_with(kDir)) return false;
  const std::string_view name = path.substr(kDir.size());
  // "media/ab.png" passes. "media/../x" fails on the slash left in the name, but "media/.." has
  // none, so the dot names need their own test. A NUL is refused because a C-style path would end
  // there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Only the types an upload or the seeding stores go out as a Content-Type,
// so a tampered row cannot make the stream serve a page or a script.
bool is_image_type(std::string_view type) {
  // The comparison is exact, with no case folding or parameters. That fits what upload writes,
  // since it stores the content type of one of these constants and not the declared text.
  return type == kPng.content_type || type == kJpeg.content_type || type == kWebp.content_type;
}

}  // namespace

std::optional<BoothMediaKind> parse_kind(std::string_view word) noexcept {
  if (word == "logo") return BoothMediaKind::Logo;
  if (word == "advertisement") return BoothMediaKind::Advertisement;
  return std::nullopt;
}

std::string_view kind_word(BoothMediaKind kind) noexcept {
  return kind == BoothMediaKind::Logo ? "logo" : "advertisement";
}

std::size_t max_size(BoothMediaKind kind) noexcept {
  return kind == BoothMediaKind::Logo ? 2'097'152 : 4'194'304;
}

BoothMediaError::BoothMediaError(Kind kind, std::string text, std::vector<std::string> causes,
                                 std::variant<std::monostate, db::DbError, content_store::ContentStoreError> cause)
    : util::Error(std::move(text), std::move(causes)), kind_(kind), cause_(std::move(cause)) {}

BoothMediaError BoothMediaError::profession_not_found(std::string slug) {
  return {Kind::ProfessionNotFound, std::move(slug), {}, std::monostate{}};
}
BoothMediaError BoothMediaError::no_media() { return {Kind::NoMedia, "no media", {}, std::monostate{}}; }
BoothMediaError BoothMediaError::bad_request(std::string message) {
  return {Kind::BadRequest, std::move(message), {}, std::monostate{}};
}
BoothMediaError BoothMediaError::db(db::DbError e) {
  // The text and causes are taken out before the error itself is moved into the variant;
  // afterwards e must not be read.
  std::string text = e.message();
  auto causes = e.causes();
  return {Kind::Db, std::move(text), std::move(causes), std::move(e)};
}
BoothMediaError BoothMediaError::store(content_store::ContentStoreError e) {
  std::string text = e.message();
  auto causes = e.causes();
  return {Kind::Store, std::move(text), std::move(causes), std::move(e)};
}

DetectedImage detect_image(std::string_view bytes, const std::optional<std::string>& declared_type) {
  constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
  if (bytes.size() >= 8 && bytes.starts_with(kPngSignature)) return kPng;
  if (bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff")) return kJpeg;
  // Bytes 4 to 7 of a RIFF file hold its length and differ from file to file, so only the two tags
  // around them are compared.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return kWebp;
  if (!declared_type) throw BoothMediaError::bad_request(kUnsupported);
  const std::string_view raw = *declared_type;
  // The declared type is normalised before comparing: " Image/PNG; x=1" becomes "image/png; x=1"
  // and gives PNG. Text that is not valid UTF-8 skips the trimming and is only lowercased.
  const std::string declared = util::ascii_lower(util::utf8::is_valid(raw) ? util::trim_unicode(raw) : raw);
  if (declared_as(declared, "image/png")) return kPng;
  if (declared_as(declared, "image/jpeg") || declared == "image/jpg") return kJpeg;
  if (declared_as(declared, "image/webp")) return kWebp;
  throw BoothMediaError::bad_request(kUnsupported);
}

Task<profession::Profession> upload(AppState state, std::string slug, BoothMediaKind kind, std::string bytes,
                                    std::optional<std::string> declared_type) {
  // The profession is looked up before the bytes are examined, so an unknown slug is reported even
  // when the image is bad too, and no file is stored for it.
  co_await existing(*state.db, slug);
  // Needed on its own: an empty body matches no signature, but a declared type of "image/png"
  // would still get it through detect_image.
  if (bytes.empty()) throw BoothMediaError::bad_request("empty image body");
  if (bytes.size() > max_size(kind))
    throw BoothMediaError::bad_request(fmt::format("image exceeds max size of {} bytes", max_size(kind)));
  const DetectedImage image = detect_image(bytes, declared_type);
  // Up to 4 MiB of SHA-256 would hold an event loop for milliseconds.
  auto digest = [&bytes] { return content_store::ContentStore::hash_bytes(bytes); };
  // The hashing lambda refers to bytes in this coroutine's frame, so it has to finish before the
  // next statement moves bytes into the store.
  std::string hash = co_await filed(runtime::blocking::run(std::move(digest)));
  std::string path =
      co_await filed(state.store->put_media_bytes(hash, std::string(image.extension), std::move(bytes)));
  // The row is written after the file, so it does not point at an image whose storing failed. If
  // this call fails, the new file stays in the store without a row naming it.
  co_await stored(state.db->set_profession_media(slug, kind, hash, std::string(image.content_type), path));
  // The answer is a fresh read, so it shows the new columns; a profession that vanished in the
  // meantime ends in ProfessionNotFound.
  co_return co_await existing(*state.db, slug);
}

Task<profession::Profession> clear(AppState state, std::string slug, BoothMediaKind kind) {
  // Checked first so that clearing an unknown slug fails with ProfessionNotFound.
  co_await existing(*state.db, slug);
  co_await stored(state.db->clear_profession_media(slug, kind));
  co_return co_await existing(*state.db, slug);
}

// There is no separate lookup of the profession here, so an unknown slug ends in NoMedia just like
// a booth without an image.
Task<OpenedImage> open(AppState state, std::string slug, BoothMediaKind kind) {
  auto meta = co_await stored(state.db->get_profession_media(slug, kind));
  if (!meta) throw BoothMediaError::no_media();
  if (!is_media_file_path(meta->file_path)) {
    throw BoothMediaError::store(content_store::ContentStoreError::io_other(
        fmt::format("stored path of the {} of {} is not a media file: {}", kind_word(kind), slug,
                    util::quote_for_log(meta->file_path))));
  }
  if (!is_image_type(meta->content_type)) {
    throw BoothMediaError::store(content_store::ContentStoreError::io_other(
        fmt::format("stored type of the {} of {} is not an image type: {}", kind_word(kind), slug,
                    util::quote_for_log(meta->content_type))));
  }
  // The file is opened while meta still owns its path; only then is meta moved into the result.
  auto file = co_await filed(state.store->open_media_file(meta->file_path));
  co_return OpenedImage{std::move(*meta), std::move(file)};
}

}  // namespace kw::domain::booth_media
