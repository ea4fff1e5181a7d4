#pragma once
// Content statements on one connection: writes, so that many of them can
// share one transaction (seeding a large directory commits, and syncs the
// journal, once per batch of booths instead of once per row); reads, so that
// one database thread can read the content revision and the rows together.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/db.hpp"

namespace kw::db {

// The statements of the Db operations of the same names, run on the
// connection they were given.
class ContentTx {
 public:
  explicit ContentTx(Connection& conn) : conn_(conn) {}

  void upsert_hall(const HallRow& hall);
  std::optional<CareerWorldRow> get_career_world(std::string_view slug);
  void upsert_career_world(const CareerWorldRow& world);
  void upsert_profession(const domain::profession::Profession& profession);
  void set_profession_media(std::string_view slug, domain::profession::BoothMediaKind kind,
                            std::string_view content_hash, std::string_view content_type,
                            std::string_view file_path);
  void set_profession_dialog(std::string_view slug, const domain::profession::DialogTree& dialog);

  std::vector<HallRow> list_halls();
  std::vector<CareerWorldRow> list_career_worlds();
  std::vector<domain::profession::Profession> list_professions();
  std::optional<domain::profession::Profession> get_profession(const std::string& slug);
  std::optional<domain::assessment::AssessmentQuestionnaire> get_assessment_questionnaire();

 private:
  Connection& conn_;
};

// Runs `f(ContentTx&)` in one transaction on the blocking pool; commits when
// `f` returns, rolls back when it throws (the exception passes on). `f` runs
// synchronously: nothing is awaited while the transaction is open.
template <class F>
auto content_transaction(Db& db, F f) -> Task<std::invoke_result_t<F&, ContentTx&>> {
  auto work = [&f](Connection& conn) {
    ContentTx writes(conn);
    return f(writes);
  };
  co_return co_await db.with_transaction(std::move(work));
}

}  // namespace kw::db
