#include "api/professions.hpp"

#include <fmt/format.h>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "api/router.hpp"
#include "api/upload_form.hpp"
#include "auth/service.hpp"
#include "db/profession_json.hpp"
#include "domain/booth_media.hpp"
#include "domain/professions.hpp"
#include "http/multipart.hpp"
#include "http/syntax.hpp"
#include "json/json.hpp"
#include "runtime/blocking.hpp"
#include "seed/seed.hpp"
#include "util/text.hpp"

namespace kw::api::professions {

namespace {

namespace professions = domain::professions;
namespace booth_media = domain::booth_media;
namespace multipart = http::multipart;
using domain::profession::BoothMediaKind;
using domain::profession::Profession;

// Pieces of an image as it is streamed from the store.
constexpr std::size_t kStreamPiece = 4096;

// The catalogue's JSON of professions: each record's value form (keys
// sorted, floats widened), with `from_content` where its booth comes from
// the content directory, written straight into the answer. Those checks
// touch the file system, so they run on the pool, all of one answer in one
// go. `as_list` gives the JSON array, otherwise the one profession.
constexpr json::ExtraMember kFromContent[] = {{"from_content", "true"}};

Task<std::string> catalogue_json(std::vector<Profession> professions, bool as_list) {
  auto check = [&professions] {
    std::vector<std::string_view> slugs;
    slugs.reserve(professions.size());
    for (const auto& p : professions) slugs.push_back(p.slug);
    return seed::bundled_booths(slugs);
  };
  std::vector<char> bundled = co_await runtime::blocking::run(std::move(check));
  std::string out;
  // About the size of a bundled profession, so a list grows once or twice.
  out.reserve(640 * professions.size() + 2);
  if (as_list) out.push_back('[');
  for (std::size_t i = 0; i < professions.size(); ++i) {
    if (i > 0) out.push_back(',');
    using Extra = std::span<const json::ExtraMember>;
    json::write_sorted_to(out, professions[i], bundled[i] ? Extra(kFromContent) : Extra());
  }
  if (as_list) out.push_back(']');
  co_return out;
}

Task<http::Response> catalogue_answer(Profession p) {
  std::vector<Profession> one;
  one.push_back(std::move(p));
  co_return http::Response::json(200, co_await catalogue_json(std::move(one), false));
}

BoothMediaKind kind_of(const http::Request& req) {
  auto kind = booth_media::parse_kind(req.param("kind"));
  if (!kind) throw ApiError::bad_request("Medienart muss \u201elogo\u201c oder \u201eadvertisement\u201c sein.");
  return *kind;
}

struct FilePart {
  std::string bytes;
  std::optional<std::string> declared_type;
};

// The last part named "file", with its own declared type; any other name
// refuses the upload. The route's body limit bounds what is held.
Task<FilePart> read_file_part(const http::Request& req) {
  const multipart::Reader form = upload_form::open(req);
  std::optional<FilePart> file;
  while (true) {
    auto head = co_await upload_form::next_part(form);
    if (!head) break;
    const std::string name = head->name.value_or("");
    if (name != "file") throw ApiError::bad_request(fmt::format("Unerwartetes Feld im Upload: {}", name));
    auto reading = upload_form::or_refused(form.read_all(kMediaBodyLimit), "Die Datei konnte nicht gelesen werden");
    std::string bytes = co_await std::move(reading);
    file = FilePart{std::move(bytes), head->content_type};
  }
  if (!file) throw ApiError::bad_request("Es wurde keine Datei mitgeschickt.");
  co_return std::move(*file);
}

// The domain vouched for the type and the path before the file was opened;
// the hash still has to be a header value before any header goes out.
http::Response image_answer(booth_media::OpenedImage image) {
  const auto& meta = image.meta;
  if (!http::is_visible_text(meta.content_hash))
    throw ApiError(500, fmt::format("invalid header value for x-content-hash: {}",
                                    util::quote_for_log(meta.content_hash)));
  http::Response res(200);
  res.headers.set("content-type", meta.content_type);
  res.headers.set("x-content-hash", meta.content_hash);
  const std::uint64_t size = image.file.size();
  res.body = http::FileBody{std::make_shared<http::OpenFile>(image.file.release()), 0, size, kStreamPiece};
  return res;
}

}  // namespace

Task<http::Response> list_professions(const AppState& state, http::Request) {
  auto all = co_await professions::list(state.db);
  co_return http::Response::json(200, co_await catalogue_json(std::move(all), true));
}

Task<http::Response> get_profession(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  auto p = co_await professions::get(state.db, std::move(slug));
  co_return co_await catalogue_answer(std::move(p));
}

Task<http::Response> upsert_profession(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  auto body = co_await json_body<Profession>(req);
  co_await admin_auth::require_admin(state, req.headers);
  auto p = co_await professions::upsert(state.db, std::move(slug), std::move(body));
  co_return co_await catalogue_answer(std::move(p));
}

Task<http::Response> delete_profession(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  co_await admin_auth::require_admin(state, req.headers);
  co_await professions::delete_profession(state.db, slug);
  co_return http::Response::json(200, "{\"ok\":true,\"slug\":" + json::write(slug) + "}");
}

Task<http::Response> stream_booth_media(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  const BoothMediaKind kind = kind_of(req);
  auto image = co_await booth_media::open(state, std::move(slug), kind);
  co_return image_answer(std::move(image));
}

// Whatever can refuse the upload without its body runs first (guard, kind,
// profession, token, limit), so a refused body is never read.
Task<http::Response> upload_booth_media(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  co_await admin_auth::require_admin(state, req.headers);
  const BoothMediaKind kind = kind_of(req);
  co_await professions::get(state.db, slug);
  if (!state.auth->rate_limiter().allow_booth_media_upload(auth::client_address(state, req),
                                                           auth::bearer_token(req.headers)))
    throw ApiError::too_many_requests("Zu viele Standbilder. Bitte in ein paar Minuten erneut versuchen.");
  auto file = co_await read_file_part(req);
  auto p = co_await booth_media::upload(state, std::move(slug), kind, std::move(file.bytes), std::move(file.declared_type));
  co_return http::Response::json(200, json::write(p));
}

Task<http::Response> clear_booth_media(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  co_await admin_auth::require_admin(state, req.headers);
  const BoothMediaKind kind = kind_of(req);
  auto p = co_await booth_media::clear(state, std::move(slug), kind);
  co_return http::Response::json(200, json::write(p));
}

http::Router routes(const AppState& state) {
  http::Router catalogue_group;
  catalogue_group.get("/api/professions", handler(state, &list_professions))
      .get("/api/professions/{slug}", handler(state, &get_profession))
      .get("/api/professions/{slug}/media/{kind}", handler(state, &stream_booth_media))
      .put("/api/admin/professions/{slug}", handler(state, &upsert_profession))
      .del("/api/admin/professions/{slug}", handler(state, &delete_profession));
  catalogue_group.body_limit(kJsonBodyLimit).layer(reject_oversize_json);

  http::Router media_group;
  media_group.put("/api/admin/professions/{slug}/media/{kind}", handler(state, &upload_booth_media))
      .del("/api/admin/professions/{slug}/media/{kind}", handler(state, &clear_booth_media));
  media_group.body_limit(kMediaBodyLimit);

  http::Router all;
  all.merge(std::move(catalogue_group));
  all.merge(std::move(media_group));
  return all;
}

}  // namespace kw::api::professions
