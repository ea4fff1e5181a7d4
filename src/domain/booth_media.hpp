#pragma once
// Booth images: the logo and the advertisement of a profession's booth.
// The bytes live in the content store under their SHA-256, the metadata in
// the profession's row; nothing here ever deletes a file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "content_store/store.hpp"
#include "db/error.hpp"
#include "domain/profession.hpp"
#include "runtime/task.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::booth_media {

using profession::BoothMediaKind;
using profession::BoothMediaMeta;

// "logo" or "advertisement", byte for byte.
std::optional<BoothMediaKind> parse_kind(std::string_view word) noexcept;
std::string_view kind_word(BoothMediaKind kind) noexcept;
// 2 MiB for a logo, 4 MiB for an advertisement; exactly the limit is accepted.
std::size_t max_size(BoothMediaKind kind) noexcept;

// ProfessionNotFound carries the slug, BadRequest the message shown; Db and
// Store the wrapped error whole. The api side turns it into its answer.
class BoothMediaError : public util::Error {
 public:
  enum class Kind { ProfessionNotFound, NoMedia, BadRequest, Db, Store };

  static BoothMediaError profession_not_found(std::string slug);
  static BoothMediaError no_media();
  static BoothMediaError bad_request(std::string message);
  static BoothMediaError db(db::DbError e);
  static BoothMediaError store(content_store::ContentStoreError e);

  Kind kind() const noexcept { return kind_; }
  // The slug (ProfessionNotFound), the message (BadRequest) or the wrapped error's text.
  const std::string& detail() const noexcept { return message(); }
  const content_store::ContentStoreError* store_error() const noexcept {
    return std::get_if<content_store::ContentStoreError>(&cause_);
  }

 private:
  BoothMediaError(Kind kind, std::string text, std::vector<std::string> causes,
                  std::variant<std::monostate, db::DbError, content_store::ContentStoreError> cause);
  Kind kind_;
  std::variant<std::monostate, db::DbError, content_store::ContentStoreError> cause_;
};

struct DetectedImage {
  std::string_view content_type;  // "image/png", "image/jpeg" or "image/webp"
  std::string_view extension;     // "png", "jpg" or "webp"
};

// The leading signature decides; the declared type only when none matches.
// Throws BadRequest "unsupported image type (png, jpeg, webp only)".
DetectedImage detect_image(std::string_view bytes, const std::optional<std::string>& declared_type);

// Stores the image under its hash and points the kind's columns at it;
// returns the profession as read back. Throws BoothMediaError.
Task<profession::Profession> upload(AppState state, std::string slug, BoothMediaKind kind, std::string bytes,
                                    std::optional<std::string> declared_type);

// Empties the kind's columns (the file stays); returns the profession.
Task<profession::Profession> clear(AppState state, std::string slug, BoothMediaKind kind);

struct OpenedImage {
  BoothMediaMeta meta;
  content_store::OpenFile file;
};

// The kind's stored image, opened for reading. NoMedia without a row or an
// incomplete image; Store when the file is missing, or, before anything is
// opened, when its stored path does not name a file directly in the media
// directory or its stored type is not one of the three image types.
Task<OpenedImage> open(AppState state, std::string slug, BoothMediaKind kind);

}  // namespace kw::domain::booth_media
