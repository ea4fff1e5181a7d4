#pragma once
// The database handle: one pool of SQLite or PostgreSQL connections, chosen
// by the database URL, and every stored operation as an async method that
// runs the statement of the active dialect on the blocking pool.
//
// The stored operations are defined one file per area (accounts.cpp,
// roles.cpp, halls.cpp, groups.cpp, ...); a new area adds its file under
// src/db (listed in its CMakeLists.txt) and builds on with_connection() and
// db/sql.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/reads.hpp"
#include "db/rows.hpp"
#include "db/sql.hpp"
#include "domain/user_record.hpp"
#include "runtime/task.hpp"

namespace kw::domain::profession {
struct Profession;
struct DialogTree;
enum class BoothMediaKind : std::uint8_t;
struct BoothMediaMeta;
}  // namespace kw::domain::profession
namespace kw::domain::assessment {
struct AssessmentQuestionnaire;
}
namespace kw::domain::ai_settings {
struct AiSettings;
}

namespace kw::db {

class Pool;

// How long any one wait on the database may last: a statement, a lock, a
// connection attempt, a free connection of the pool.
inline constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::seconds(10);

// True when the text begins with "sqlite:" (exact bytes, case-sensitive).
bool is_sqlite_url(std::string_view url) noexcept;
// True when the text begins with "postgres://" or "postgresql://".
bool is_postgres_url(std::string_view url) noexcept;

// Where the data of a database URL lives, as named parts for the start log,
// never with a password: "database" = the SQLite file made absolute, or
// "host", "port" and "database" as libpq reads the URL together with the
// PG* variables. A URL that does not read gives nothing.
std::vector<std::pair<std::string, std::string>> describe_url(std::string_view url);

class Db {
  struct Private {};

 public:
  Db(Private, Dialect dialect, std::shared_ptr<Pool> pool);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Trims the URL and opens the pool of its backend, making the first
  // connection before it returns. Every wait on the database lasts at most
  // `wait_limit`; past it the operation throws DbError::Sql. Throws DbError
  // (MissingUrl, UnsupportedScheme, Sql).
  static Task<std::shared_ptr<Db>> connect(std::string url,
                                           std::chrono::milliseconds wait_limit = kDefaultWaitLimit);

  // Brings the schema to the latest migration. Throws DbError::Migrate.
  Task<void> run_migrations();

  // Hands out no more connections and returns once every connection in use
  // has come back and been closed. Never fails.
  Task<void> close();

  std::string_view backend_name() const noexcept { return dialect_name(dialect_); }
  Dialect dialect() const noexcept { return dialect_; }
  std::size_t max_connections() const noexcept;

  // Runs `f(Connection&)` on the blocking pool with a connection of the pool
  // and returns its result; the connection goes back when `f` returns. Let
  // `f` capture by reference (runtime/task.hpp).
  template <class F>
  auto with_connection(F f) -> Task<std::invoke_result_t<F&, Connection&>>;
  // Runs `reads` (db/reads.hpp, under its run-twice rule) on a connection of
  // the pool. On PostgreSQL, with an idle connection at hand, both run on the
  // calling event loop, which waits for the answers on the connection's
  // socket rather than sending the work to a database thread and back.
  Task<void> with_reads_ahead(Reads reads);
  // The same with `read(Connection&)` returning the value it read.
  template <class Send, class Read>
  auto with_reads_ahead(Send send, Read read) -> Task<std::invoke_result_t<Read&, Connection&>>;
  // As with_reads_ahead, with the content revision read first on the
  // connection: `f(Connection&, const ContentRevision&)`, under the same
  // rules as `read` there. What `f` reads after it is at least as new as
  // that revision.
  template <class F>
  auto with_content_revision(F f) -> Task<std::invoke_result_t<F&, Connection&, const ContentRevision&>>;
  // As with_connection, inside one transaction: commits when `f` returns,
  // rolls back when it throws (the exception passes on).
  template <class F>
  auto with_transaction(F f) -> Task<std::invoke_result_t<F&, Connection&>>;

  // ---- Staff accounts (accounts.cpp) ----
  Task<std::optional<StaffUserRow>> find_user_by_username(std::string username);
  Task<bool> username_exists(std::string username);
  Task<std::vector<domain::users::UserRecord>> list_users();
  Task<void> touch_user_login(std::string user_id, std::string login_at);

  // ---- Roles and blocking (roles.cpp) ----
  Task<std::string> resolve_role_slug(std::string user_id);
  // The blocked flag and the effective role in one statement, as the guards
  // ask them on every request.
  Task<StaffStanding> staff_standing(std::string user_id);
  Task<void> assign_user_role_by_slug(std::string user_id, std::string role_slug);
  Task<std::int64_t> count_active_admins();

  // ---- Halls and career worlds (halls.cpp) ----
  Task<void> upsert_hall(HallRow hall);
  Task<std::vector<HallRow>> list_halls();  // by floor, then slug
  Task<void> upsert_career_world(CareerWorldRow world);
  Task<std::optional<CareerWorldRow>> get_career_world(std::string slug);
  Task<std::vector<CareerWorldRow>> list_career_worlds();  // by slug

  // ---- Groups and invite codes (groups.cpp) ----
  // Codes are looked up trimmed with ASCII letters upper-cased. The
  // `active_token` column holds auth::service::token_digest() of the bound
  // session's token, never the token.
  Task<void> create_group(std::string id, std::string name, std::string created_by, std::string created_at);
  Task<std::vector<GroupRow>> list_groups(std::optional<std::string> created_by);
  Task<std::optional<GroupRow>> get_group(std::string group_id);
  Task<void> create_invite_code(std::string code, std::string group_id, std::string created_by,
                                std::string created_at, std::optional<std::string> expires_at,
                                std::optional<std::int64_t> max_uses, std::string kind, std::string label);
  Task<std::vector<InviteCodeRow>> list_invite_codes(std::string group_id);
  Task<std::optional<InviteCodeRow>> get_invite_code(std::string code);
  // Sets `revoked` only: from then on no session can be bound to the code,
  // and the binding it still names is the last one. False: no such code.
  Task<bool> revoke_invite_code(std::string code);
  Task<std::optional<InviteCodeRow>> get_active_shared_code(std::string group_id);
  Task<bool> set_invite_label(std::string code, std::string label);
  // One more use of an unrevoked code that is below its `max_uses`; false
  // (nothing counted) otherwise.
  Task<bool> claim_shared_use(std::string code);
  // Binds the session digest, nickname and avatar and counts a use, only
  // while the code is unrevoked and still bound to `expected_token` (the
  // empty text: unbound); false (nothing changed) otherwise.
  Task<bool> bind_individual_session(std::string code, std::string expected_token, std::string token,
                                     std::string nickname, std::string avatar_id);
  Task<void> clear_active_token_if_matches(std::string code, std::string token);

  // ---- Professions (professions.cpp; rows and conversions in db/professions.hpp) ----
  // The row's columns; never the dialog nor the image metadata.
  Task<void> upsert_profession(domain::profession::Profession profession);
  // The row and, when the record has one, its dialog, in one transaction.
  Task<void> save_profession(domain::profession::Profession profession);
  Task<std::optional<domain::profession::Profession>> get_profession(std::string slug);  // with its dialog
  Task<std::vector<domain::profession::Profession>> list_professions();  // by slug, without dialogs
  Task<std::uint64_t> delete_profession(std::string slug);  // rows removed
  Task<void> set_profession_dialog(std::string slug, domain::profession::DialogTree dialog);
  Task<void> set_profession_media(std::string slug, domain::profession::BoothMediaKind kind,
                                  std::string content_hash, std::string content_type, std::string file_path);
  Task<void> clear_profession_media(std::string slug, domain::profession::BoothMediaKind kind);
  // None without a row or when one of the three columns is NULL or empty.
  Task<std::optional<domain::profession::BoothMediaMeta>> get_profession_media(
      std::string slug, domain::profession::BoothMediaKind kind);
  // ---- The questionnaire row (orientierung.cpp) ----
  Task<std::optional<domain::assessment::AssessmentQuestionnaire>> get_assessment_questionnaire();
  Task<void> upsert_assessment_questionnaire(domain::assessment::AssessmentQuestionnaire questionnaire,
                                             std::string updated_at);
  // ---- Advisor settings (orientierung.cpp): the single row, id 1 ----
  Task<std::optional<domain::ai_settings::AiSettings>> get_ai_settings();
  Task<void> upsert_ai_settings(domain::ai_settings::AiSettings settings, std::string updated_at);

 private:
  Task<void> run_on_connection(std::function<void(Connection&)> work);
  Task<bool> try_reads_on_loop(const Reads& reads);

  Dialect dialect_;
  std::shared_ptr<Pool> pool_;
};

// Reads on a connection the caller holds (with_connection), so that a
// request's reads make one trip to the database threads together; each runs
// the statements of the operations it names. Each send_ sends the statements
// of the read of its name ahead (Connection::send_ahead), with the values
// that read will bind, so that reads that do not wait for each other's
// answers share one round trip.
// staff_standing:
StaffStanding read_staff_standing(Connection& c, std::string_view user_id);
void send_staff_standing(Connection& c, std::string_view user_id);
// list_groups, with get_active_shared_code of each group listed:
std::vector<GroupListing> read_groups_with_class_codes(Connection& c, const std::optional<std::string>& created_by);
void send_groups_with_class_codes(Connection& c, const std::optional<std::string>& created_by);
// get_group, then list_invite_codes of the group found (none: no such group):
std::optional<GroupWithCodes> read_group_with_invite_codes(Connection& c, std::string_view group_id);
void send_group_with_invite_codes(Connection& c, std::string_view group_id);
// The group's revision (group_revisions, with the database id of
// content_revision; none when the group has no row), then, unless it is
// `known`, the group with its codes as read_group_with_invite_codes reads
// them. The send_ sends the revision ahead, and the list too when nothing is
// known.
Revised<std::optional<GroupWithCodes>> read_group_with_invite_codes_since(Connection& c, std::string_view group_id,
                                                                          const std::optional<ContentRevision>& known);
void send_group_with_invite_codes_since(Connection& c, std::string_view group_id, bool known);

template <class F>
auto Db::with_connection(F f) -> Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_connection([&f](Connection& c) { f(c); });
  } else {
    std::optional<R> out;
    co_await run_on_connection([&out, &f](Connection& c) { out.emplace(f(c)); });
    co_return std::move(*out);
  }
}

// The revision as stored now (content_revision.cpp).
ContentRevision read_content_revision(Connection& c);
void send_content_revision(Connection& c);

template <class Send, class Read>
auto Db::with_reads_ahead(Send send, Read read) -> Task<std::invoke_result_t<Read&, Connection&>> {
  std::optional<std::invoke_result_t<Read&, Connection&>> out;
  Reads reads{[&send](Connection& c) { send(c); }, [&out, &read](Connection& c) { out.emplace(read(c)); }};
  auto running = with_reads_ahead(std::move(reads));
  co_await std::move(running);
  co_return std::move(*out);
}

template <class F>
auto Db::with_content_revision(F f) -> Task<std::invoke_result_t<F&, Connection&, const ContentRevision&>> {
  auto send = [](Connection& c) { send_content_revision(c); };
  auto read = [&f](Connection& c) {
    const ContentRevision now = read_content_revision(c);
    return f(c, now);
  };
  co_return co_await with_reads_ahead(send, read);
}

template <class F>
auto Db::with_transaction(F f) -> Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto work = [&f](Connection& c) -> R {
    Transaction tx(c);
    if constexpr (std::is_void_v<R>) {
      f(c);
      tx.commit();
    } else {
      R out = f(c);
      tx.commit();
      return out;
    }
  };
  co_return co_await with_connection(std::move(work));
}

}  // namespace kw::db
