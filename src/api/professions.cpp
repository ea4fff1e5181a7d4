#include "api/professions.hpp"

#include <memory>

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
#include "http/shared_body.hpp"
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

// The catalogue's JSON of a profession: its record's value form (keys
// sorted, floats widened), with `from_content` where its booth comes from
// the content directory, written straight into the answer.
constexpr json::ExtraMember kFromContent[] = {{"from_content", "true"}};

void write_entry(std::string& out, const Profession& p, bool bundled) {
  using Extra = std::span<const json::ExtraMember>;
  json::write_sorted_to(out, p, bundled ? Extra(kFromContent) : Extra());
}

std::string list_json(const std::vector<Profession>& professions, const std::vector<char>& bundled) {
  std::string out;
  // About the size of a bundled profession, so a list grows once or twice.
  out.reserve(640 * professions.size() + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < professions.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_entry(out, professions[i], bundled[i] != 0);
  }
  out.push_back(']');
  return out;
}

// A profession just written (upsert), checked on the pool.
Task<http::Response> catalogue_answer(Profession p) {
  const std::string slug = p.slug;
  const bool bundled = co_await runtime::blocking::run([&slug] { return seed::is_bundled_booth(slug); });
  std::string out;
  write_entry(out, p, bundled);
  co_return http::Response::json(200, std::move(out));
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

professions::BoothCheck booth_check() { return {seed::bundled_booths, seed::bundled_booths_cached}; }

// The list and each profession: the booth check is asked anew with every
// read, the rows only when the content has changed.
kept::Route<std::vector<Profession>, std::vector<char>> profession_list(const AppState& state) {
  return {"professions", {},
          [&state](std::optional<db::ContentRevision> known) { return professions::list_since(*state.db, known); },
          [](const std::vector<Profession>& list) { return professions::bundled_booths(booth_check(), list); },
          list_json};
}

kept::Route<Profession, bool> one_profession(const AppState& state, const std::string& slug) {
  return {kept::key_of({"profession", slug}), {},
          [&state, &slug](std::optional<db::ContentRevision> known) {
            return professions::get_since(*state.db, slug, known);
          },
          [](const Profession& p) { return professions::bundled_booth(booth_check(), p); },
          [](const Profession& p, bool bundled) {
            std::string out;
            write_entry(out, p, bundled);
            return out;
          }};
}

}  // namespace

Task<http::Response> list_professions(const AppState& state, kept::Answers& answers, http::Request) {
  auto answering = answers.answer(profession_list(state));
  co_return co_await std::move(answering);
}

Task<http::Response> get_profession(const AppState& state, kept::Answers& answers, http::Request req) {
  const std::string slug = req.param("slug");
  auto answering = answers.answer(one_profession(state, slug));
  co_return co_await std::move(answering);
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

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers) {
  http::Router catalogue_group;
  catalogue_group.get("/api/professions", handler(state, kept::over(answers, &list_professions)))
      .get("/api/professions/{slug}", handler(state, kept::over(answers, &get_profession)))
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
