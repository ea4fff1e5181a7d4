// Questionnaire and advisor-settings store: one row each, id 1.
#include "db/orientierung.hpp"

#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "db/json_column.hpp"
#include "domain/ai_settings.hpp"
#include "db/questionnaire_json.hpp"

namespace kw::db {

namespace {

using domain::assessment::AssessmentItem;
using domain::assessment::AssessmentQuestionnaire;
using domain::assessment::AssessmentScale;

// The reader fetches these columns by position, 0 to 4, so their order here must match
// get_assessment_questionnaire.
constexpr Sql kGetQuestionnaire{"SELECT version, title, description, scale, items FROM assessment_questionnaire WHERE id = 1"};

// The id is the literal 1, so the first save inserts the row and each later one overwrites it.
// Parameter numbers therefore start at version, not at id.
constexpr Sql kUpsertQuestionnaire{
    "INSERT INTO assessment_questionnaire (id, version, title, description, scale, items, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(id) DO UPDATE SET version = excluded.version, title = excluded.title, "
    "description = excluded.description, scale = excluded.scale, items = excluded.items, "
    "updated_at = excluded.updated_at",
    "INSERT INTO assessment_questionnaire (id, version, title, description, scale, items, updated_at) "
    "VALUES (1, $1, $2, $3, $4, $5, $6) "
    "ON CONFLICT(id) DO UPDATE SET version = EXCLUDED.version, title = EXCLUDED.title, "
    "description = EXCLUDED.description, scale = EXCLUDED.scale, items = EXCLUDED.items, "
    "updated_at = EXCLUDED.updated_at"};

AssessmentQuestionnaire assemble(std::string version, std::string title, std::string description,
                                 AssessmentScale scale, std::vector<AssessmentItem> items) {
  AssessmentQuestionnaire q;
  q.version = std::move(version);
  q.title = std::move(title);
  // The column holds an empty string for an absent description, so an empty one is left unset. An
  // unset description survives a save and a load, while one set to an empty string comes back
  // unset.
  if (!description.empty()) q.description = std::move(description);
  q.scale = std::move(scale);
  q.items = std::move(items);
  return q;
}

}  // namespace

namespace orientierung {

// Decodes the scale before the items, so if both are malformed the error reported is the scale's.
// Either failure surfaces as DbError::Json, and no partly filled questionnaire is returned.
AssessmentQuestionnaire decode_questionnaire(std::string version, std::string title, std::string description,
                                             std::string_view scale, std::string_view items) {
  auto s = json_column([&] { return json::from_text<AssessmentScale>(scale); });
  auto i = json_column([&] { return json::from_text<std::vector<AssessmentItem>>(items); });
  return assemble(std::move(version), std::move(title), std::move(description), std::move(s), std::move(i));
}

// Same steps and error order as decode_questionnaire, but each column is decoded through a JSON
// document type. ordered_json keeps object keys in the order they were read, where the library's
// default type sorts them.
AssessmentQuestionnaire decode_questionnaire_documents(std::string version, std::string title,
                                                       std::string description, std::string_view scale,
                                                       std::string_view items) {
  using Ordered = nlohmann::ordered_json;
  auto s = json_column([&] { return json::from_document<AssessmentScale, Ordered>(scale); });
  auto i = json_column([&] { return json::from_document<std::vector<AssessmentItem>, Ordered>(items); });
  return assemble(std::move(version), std::move(title), std::move(description), std::move(s), std::move(i));
}

}  // namespace orientierung

// An absent row gives an empty optional, which callers can tell apart from a stored questionnaire
// without items. The dialect selects the decoder: SQLite rows are decoded straight from text, the
// others through a document.
std::optional<AssessmentQuestionnaire> ContentTx::get_assessment_questionnaire() {
  Result r = conn_.query(kGetQuestionnaire);
  auto row = r.first();
  if (!row) return std::nullopt;
  std::string version = row->text(0), title = row->text(1), description = row->text(2);
  std::string scale = row->json_text(3), items = row->json_text(4);
  if (conn_.dialect() == Dialect::Sqlite)
    return orientierung::decode_questionnaire(std::move(version), std::move(title), std::move(description), scale,
                                              items);
  return orientierung::decode_questionnaire_documents(std::move(version), std::move(title), std::move(description),
                                                      scale, items);
}

Task<std::optional<AssessmentQuestionnaire>> Db::get_assessment_questionnaire() {
  co_return co_await with_connection([](Connection& c) { return ContentTx(c).get_assessment_questionnaire(); });
}

// Serializes both JSON parts before asking for a connection, so none is held during that work. The
// questionnaire and the time are taken by value and stay in the coroutine frame while the lambda
// refers to them.
Task<void> Db::upsert_assessment_questionnaire(AssessmentQuestionnaire questionnaire, std::string updated_at) {
  std::string scale = json::write(questionnaire.scale);
  std::string items = json::write(questionnaire.items);
  co_await with_connection([&](Connection& c) {
    // Scale and items are moved into the parameters, leaving the outer strings without their
    // content, so this lambda is good for a single run. An absent description is stored as an
    // empty string, which assemble turns back into an unset one.
    c.execute(kUpsertQuestionnaire, {text(questionnaire.version), text(questionnaire.title),
                                     text(questionnaire.description.value_or("")), json(std::move(scale)),
                                     json(std::move(items)), text(updated_at)});
  });
}

namespace {

// Six columns read by position below; updated_at is written by the upsert but not loaded.
constexpr Sql kGetAiSettings{
    "SELECT enabled, provider, base_url, model, api_key, system_prompt FROM ai_settings WHERE id = 1"};

constexpr Sql kUpsertAiSettings{
    "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
    "provider = excluded.provider, base_url = excluded.base_url, model = excluded.model, "
    "api_key = excluded.api_key, system_prompt = excluded.system_prompt, updated_at = excluded.updated_at",
    "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at) "
    "VALUES (1, $1, $2, $3, $4, $5, $6, $7) ON CONFLICT(id) DO UPDATE SET enabled = EXCLUDED.enabled, "
    "provider = EXCLUDED.provider, base_url = EXCLUDED.base_url, model = EXCLUDED.model, "
    "api_key = EXCLUDED.api_key, system_prompt = EXCLUDED.system_prompt, updated_at = EXCLUDED.updated_at"};

}  // namespace

Task<std::optional<domain::ai_settings::AiSettings>> Db::get_ai_settings() {
  // The return type is spelled out because the lambda returns both nullopt and a settings value,
  // from which the compiler could not deduce one common type.
  co_return co_await with_connection([](Connection& c) -> std::optional<domain::ai_settings::AiSettings> {
    Result r = c.query(kGetAiSettings);
    auto row = r.first();
    if (!row) return std::nullopt;
    domain::ai_settings::AiSettings s;
    // Indexes follow the SELECT list, with enabled at 0 and system_prompt at 5. A column inserted
    // in the middle shifts each later index, and a swap between two text columns would go
    // unnoticed by the compiler.
    s.enabled = row->boolean(0);
    s.provider = row->text(1);
    s.base_url = row->text(2);
    s.model = row->text(3);
    s.api_key = row->text(4);
    s.system_prompt = row->text(5);
    return s;
  });
}

// Replaces the whole row, so a caller changing one setting must pass the current values of the
// others as well. The seven parameters follow the placeholder order, with updated_at last.
Task<void> Db::upsert_ai_settings(domain::ai_settings::AiSettings settings, std::string updated_at) {
  co_await with_connection([&](Connection& c) {
    c.execute(kUpsertAiSettings, {boolean(settings.enabled), text(settings.provider), text(settings.base_url),
                                  text(settings.model), text(settings.api_key), text(settings.system_prompt),
                                  text(updated_at)});
  });
}

}  // namespace kw::db
