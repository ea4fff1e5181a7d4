/*
 * Receives career-world packages from admins, lists them and sends them out as files. An upload
 * passes the admin check and the rate limit, then its multipart form is read part by part, with
 * the scene streamed to the content store and the metadata parsed from JSON, before both go to the
 * domain layer. The list comes from kept answers whose loader carries the admin check with it. A
 * download looks up the slug, applies its own limit and streams the file found by content hash.
 */
#include "api/career_worlds.hpp"

#include <array>

#include <fmt/format.h>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/handler.hpp"
#include "api/router.hpp"
#include "api/upload_form.hpp"
#include "auth/service.hpp"
#include "domain/career_worlds.hpp"
#include "http/multipart.hpp"
#include "http/syntax.hpp"
#include "json/json.hpp"

template <>
struct kw::json::Record<kw::domain::career_world::CareerWorld> {
  using T = kw::domain::career_world::CareerWorld;
  static constexpr std::string_view name = "CareerWorld";
  // The bare name field resolves to kw::json::field, because a specialisation belongs to the
  // namespace of its template.
  static constexpr auto fields =
      std::make_tuple(field("slug", &T::slug), field("version", &T::version), field("content_hash", &T::content_hash),
                      field("file_path", &T::file_path), field("uploaded_at", &T::uploaded_at));
};

template <>
struct kw::json::Record<kw::domain::career_world::CareerWorldUploadMeta> {
  using T = kw::domain::career_world::CareerWorldUploadMeta;
  static constexpr std::string_view name = "CareerWorldUploadMeta";
  static constexpr auto fields = std::make_tuple(field("slug", &T::slug), field("version", &T::version));
};

namespace kw::api::career_worlds {

namespace {

namespace career_worlds = domain::career_worlds;
namespace multipart = http::multipart;
using domain::career_world::CareerWorldUploadMeta;

// The metadata part is a small JSON object; more than this is no metadata.
constexpr std::size_t kMetadataLimit = 1048576;
// Pieces of a package in the download's chunked coding.
constexpr std::size_t kDownloadPiece = 4096;

// Both members are optional, so the reader can tell a part that never came from one that did,
// whatever their order in the form.
struct ReceivedForm {
  std::optional<CareerWorldUploadMeta> meta;
  std::optional<career_worlds::ReceivedScene> scene;
};

// Fills `piece` from the form's current part; fewer bytes only at its end.
Task<std::size_t> fill_piece(const multipart::Reader& form, std::string& piece) {
  std::size_t filled = 0;
  // A single read may return less than was asked for, so it repeats until the piece is full. With
  // a piece of 10 bytes, reads of 4, 4 and 2 fill it; a read of 0 means the part has ended, and
  // the smaller count is returned.
  while (filled < piece.size()) {
    std::size_t n = co_await form.read_some(std::span<char>(piece.data() + filled, piece.size() - filled));
    if (n == 0) break;
    filled += n;
  }
  co_return filled;
}

// One "scene" part, received by the domain piece by piece from the form.
Task<career_worlds::ReceivedScene> receive_scene(const AppState& state, const multipart::Reader& form) {
  // The callback refers to the form without owning it. That holds because receive_form keeps the
  // form in its frame and waits for this coroutine to finish.
  career_worlds::ReadPiece read = [&form](std::string& piece) { return fill_piece(form, piece); };
  auto receiving = upload_form::or_refused(career_worlds::receive_scene(*state.store, std::move(read)),
                                           "Die Szenendatei konnte nicht gelesen werden");
  co_return co_await std::move(receiving);
}

// Not a coroutine: its catch handler may throw.
CareerWorldUploadMeta parse_metadata(const std::string& text) {
  try {
    return json::from_text<CareerWorldUploadMeta>(text);
  } catch (const util::Error& e) {
    // A parse error becomes a 400 carrying the parser's message, so the uploader learns what is
    // wrong with the metadata.
    throw ApiError::bad_request(fmt::format("Die Metadaten sind kein g\u00fcltiges JSON: {}", e.message()));
  }
}

Task<CareerWorldUploadMeta> receive_metadata(const multipart::Reader& form, const multipart::PartHead& head) {
  auto reading = upload_form::or_refused(form.read_all(kMetadataLimit), "Die Metadaten konnten nicht gelesen werden");
  std::string bytes = co_await std::move(reading);
  // The bytes are decoded by the charset the part declares before they are parsed as JSON.
  co_return parse_metadata(multipart::decode_text(bytes, head.charset()));
}

// Reads the form part by part; a refusal drops a scene already received,
// and with it its temporary file.
Task<ReceivedForm> receive_form(const AppState& state, const http::Request& req) {
  const multipart::Reader form = upload_form::open(req);
  ReceivedForm out;
  while (true) {
    auto head = co_await upload_form::next_part(form);
    if (!head) break;
    // A part without a name gets an empty one, matches neither branch below and is refused as an
    // unexpected field.
    const std::string name = head->name.value_or("");
    if (name == "scene") {
      // When a second scene part arrives, the first one's writer is abandoned before its place is
      // taken, so the last scene counts. A repeated metadata part simply overwrites the earlier
      // one.
      if (out.scene && out.scene->writer) co_await out.scene->writer->abandon();
      out.scene = co_await receive_scene(state, form);
    } else if (name == "metadata") {
      out.meta = co_await receive_metadata(form, *head);
    } else {
      throw ApiError::bad_request(fmt::format("Unerwartetes Feld im Upload: {}", name));
    }
  }
  // Checked only after the last part, since the parts may come in any order. From here on callers
  // can rely on both members being set.
  if (!out.meta) throw ApiError::bad_request("Es wurden keine Metadaten mitgeschickt.");
  if (!out.scene) throw ApiError::bad_request("Es wurde keine Szenendatei mitgeschickt.");
  co_return out;
}

// The file of a package as the chunked body of the answer.
http::Response package_answer(const domain::career_world::CareerWorld& world, content_store::OpenFile file) {
  const std::array<std::pair<const char*, std::string>, 4> headers{{
      {"content-type", "application/octet-stream"},
      {"content-disposition", fmt::format("attachment; filename=\"{}.pck\"", world.slug)},
      {"x-content-hash", world.content_hash},
      {"x-scene-version", world.version},
  }};
  http::Response res(200);
  for (const auto& [name, value] : headers) {
    // The values come from the stored record, so each is tested before it becomes a header; one
    // that is not valid header text ends the download with a 500 naming the header.
    if (!domain::career_worlds::is_header_text(value))
      throw ApiError(500, fmt::format("invalid header value for {}", name));
    res.headers.add(name, value);
  }
  // The size must be read before release() gives the handle away to the response body.
  const std::uint64_t size = file.size();
  // The body covers the file from offset 0 to its full size. In pieces of 4096, a file of 10000
  // bytes goes out as 4096, 4096 and 1808.
  res.body = http::FileBody{std::make_shared<http::OpenFile>(file.release()), 0, size, kDownloadPiece};
  return res;
}

using Worlds = std::vector<domain::career_world::CareerWorld>;

Task<db::Revised<Worlds>> guarded_list(const AppState& state, const http::Request& req,
                                       std::optional<db::ContentRevision> known) {
  db::Revised<Worlds> got;
  // The list's reads are handed to the admin check and fill got while it is awaited. So got must
  // stay alive until then, and it is returned only if the check did not throw.
  auto guard = admin_auth::require_admin(state, req.headers, career_worlds::list_reads(std::move(known), got));
  co_await std::move(guard);
  co_return got;
}

// The admin list: kept once for every admin, while requests of one session
// share the guard's read and the list's, which make one trip to the database threads and, the revision
// sent ahead of the guard's answer, one round trip to PostgreSQL.
kept::Route<Worlds> world_list(const AppState& state, const http::Request& req) {
  return {"career-worlds", admin_auth::session_key(req.headers),
          [&state, &req](std::optional<db::ContentRevision> known) {
            return guarded_list(state, req, std::move(known));
          },
          {}, [](const Worlds& list, std::monostate) { return json::write(list); }};
}

}  // namespace

Task<http::Response> upload_career_world(const AppState& state, http::Request req) {
  co_await admin_auth::require_admin(state, req.headers);
  // The check's result is not used above, so the token that keys the limit is read from the header
  // again.
  const std::string token = auth::bearer_token(req.headers);
  if (!state.auth->rate_limiter().allow_career_world_upload(auth::client_address(state, req), token))
    throw ApiError::too_many_requests("Zu viele Uploads. Bitte in ein paar Minuten erneut versuchen.");
  // Both the admin check and the limit come before this line, so a refused upload never has its
  // form parsed or a scene stored.
  auto form = co_await receive_form(state, req);
  auto world = co_await career_worlds::upload(*state.db, std::move(*form.meta), std::move(*form.scene));
  co_return http::Response::json(200, json::write(world));
}

Task<http::Response> list_career_worlds(const AppState& state, kept::Answers& answers, http::Request req) {
  // No check is made here, unlike in the other handlers: it is part of the loader in guarded_list.
  auto answering = answers.answer(world_list(state, req));
  co_return co_await std::move(answering);
}

Task<http::Response> download_career_world(const AppState& state, http::Request req) {
  std::string slug = req.param("slug");
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  // The lookup precedes the limit, so a request that fails here uses up none of the caller's
  // downloads.
  auto world = co_await career_worlds::get(*state.db, std::move(slug));
  if (!state.auth->rate_limiter().allow_career_world_download(auth::client_address(state, req), token))
    throw ApiError::too_many_requests("Zu viele Downloads. Bitte in ein paar Minuten erneut versuchen.");
  // The file is found by its content hash, not by the record's file_path.
  auto file = co_await state.store->open_scene_file(world.content_hash);
  co_return package_answer(world, std::move(file));
}

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers) {
  http::Router reads;
  reads.get("/api/career-worlds", handler(state, kept::over(std::move(answers), &list_career_worlds)));
  reads.get("/api/career-worlds/{slug}/download", handler(state, &download_career_world));
  // The limit and the layer are set on this router before the merge, so they are meant for the GET
  // routes alone; an upload is far larger than a JSON body and has its own router.
  reads.body_limit(kJsonBodyLimit).layer(reject_oversize_json);
  http::Router upload;
  upload.post("/api/admin/career-worlds", handler(state, &upload_career_world));
  upload.body_limit(career_worlds::kUploadBodyLimit);
  http::Router all;
  all.merge(std::move(reads));
  all.merge(std::move(upload));
  return all;
}

}  // namespace kw::api::career_worlds
