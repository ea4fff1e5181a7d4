/*
 * Keeps the RIASEC questionnaire in the database and scores pupils' answers against it. The stored
 * row has precedence; when there is none, the bundled YAML file is loaded through the blocking
 * pool, checked and stored, so later reads find a row. Whatever is stored from here has passed
 * validate_questionnaire first, and the scoring relies on its shape of six equally large
 * dimensions. score fetches the questionnaire and compares versions, then leaves the arithmetic to
 * score_with, which touches no database.
 */
#include "domain/assessment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "db/error.hpp"
#include "domain/assessment_json.hpp"
#include "domain/content.hpp"
#include "domain/stored.hpp"
#include "runtime/blocking.hpp"
#include "util/env.hpp"
#include "schema/schema.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/fd.hpp"
#include "util/time.hpp"
#include "yaml/yaml.hpp"

namespace kw::domain::assessment {

namespace {

constexpr const char* kTarget = "kompasswerft::domain::assessment";
constexpr const char* kLoadPrefix = "Der Fragebogen konnte nicht geladen werden: ";
constexpr StoredAs<AssessmentError> db_call{};

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// The whole file, or the operating system's reason.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& reason) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The schema next to the content file, when there is a usable one. A schema
// that cannot be read, parsed or compiled leaves the file unchecked.
std::optional<schema::Validator> bundled_schema(const std::filesystem::path& path) {
  // With the error_code overload an unreachable path counts as "no schema" instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string reason;
  auto text = read_file(path, reason);
  if (!text) return std::nullopt;
  try {
    return schema::Validator::compile(nlohmann::json::parse(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The current UTC time as stored with the row.
std::string now_text() { return util::now_rfc3339_offset(); }

// Stores a questionnaire. A refused store is answered with the database's
// reason (Load); a database that did not answer in time stays a server
// fault (Db).
Task<void> store(db::Db& db, AssessmentQuestionnaire questionnaire) {
  std::string updated_at = now_text();
  std::optional<db::DbError> failure;
  auto upsert = db.upsert_assessment_questionnaire(std::move(questionnaire), std::move(updated_at));
  try {
    co_await std::move(upsert);
  } catch (const db::DbError& e) {
    failure = e;
  }
  if (!failure) co_return;
  if (failure->is_timeout()) throw AssessmentError::db(*failure);
  throw AssessmentError::load(failure->message());
}

Task<std::optional<AssessmentQuestionnaire>> stored(db::Db& db) {
  co_return co_await db_call(db.get_assessment_questionnaire());
}

// Reading and parsing the file are synchronous, so they run on the blocking pool and do not hold
// up the thread that runs the coroutine.
Task<AssessmentQuestionnaire> load_on_pool() {
  co_return co_await runtime::blocking::run([] { return load_bundled_questionnaire(); });
}

}  // namespace

// An error carries three forms of itself: not_found("v2") has the text "Diesen Fragebogen gibt es
// nicht: v2", the payload v2 and the debug form NotFound("v2").
AssessmentError::AssessmentError(Kind kind, std::string text, std::string payload, std::string debug,
                                 std::vector<std::string> causes)
    : util::Error(std::move(text), std::move(causes)),
      kind_(kind),
      payload_(std::move(payload)),
      debug_(std::move(debug)) {}

AssessmentError AssessmentError::bad_request(std::string message) {
  std::string debug = "BadRequest(" + in_quotes(message) + ")";
  return {Kind::BadRequest, message, message, std::move(debug)};
}

AssessmentError AssessmentError::not_found(std::string version) {
  std::string debug = "NotFound(" + in_quotes(version) + ")";
  return {Kind::NotFound, "Diesen Fragebogen gibt es nicht: " + version, version, std::move(debug)};
}

// Only the text gets the German prefix; the payload keeps the bare reason.
AssessmentError AssessmentError::load(std::string message) {
  std::string debug = "Load(" + in_quotes(message) + ")";
  return {Kind::Load, kLoadPrefix + message, message, std::move(debug)};
}

AssessmentError AssessmentError::db(const db::DbError& error) {
  return {Kind::Db, error.message(), error.message(), "Db(" + error.debug() + ")", error.causes()};
}

// CONTENT_DIR replaces the bundled directory for the questionnaire and its schema alike.
std::filesystem::path content_dir() {
  if (auto dir = util::env::raw("CONTENT_DIR")) return std::filesystem::path(*dir);
  return content::bundled_dir();
}

// The stages run from raw bytes to meaning: read, UTF-8, YAML, schema, decoding, item counts. Each
// failure becomes a Load error, and up to decoding its message names the stage and the path. The
// schema sees the untyped JSON value, before decoding turns it into the struct.
AssessmentQuestionnaire load_bundled_questionnaire() {
  const std::filesystem::path path = content_dir() / "assessment/riasec_v1.yaml";
  const std::string shown = path.string();

  std::string reason;
  auto text = read_file(path, reason);
  if (!text) throw AssessmentError::load(fmt::format("read {}: {}", shown, reason));
  if (!util::utf8::is_valid(*text))
    throw AssessmentError::load(fmt::format("read {}: stream did not contain valid UTF-8", shown));

  nlohmann::json value;
  try {
    value = yaml::to_json(*text);
  } catch (const yaml::YamlError& e) {
    throw AssessmentError::load(fmt::format("parse {}: {}", shown, e.message()));
  }

  if (auto schema = bundled_schema(content_dir() / "assessment_schema.json")) {
    if (auto violation = schema->validate(value))
      throw AssessmentError::load(fmt::format("schema validation failed for {}: {}", shown, violation->text()));
  }

  AssessmentQuestionnaire questionnaire;
  try {
    questionnaire = json::from_value<AssessmentQuestionnaire>(value);
  } catch (const json::DataError& e) {
    throw AssessmentError::load(fmt::format("decode {}: {}", shown, e.message()));
  }
  validate_questionnaire(questionnaire);
  return questionnaire;
}

// Demands 60 items, ten for each letter. The total alone is not enough: 11 items for one letter
// and 9 for another also make 60, and are refused by the second loop. score_with divides every
// letter's sum by the same number, which is fair only while the dimensions are equally large.
void validate_questionnaire(const AssessmentQuestionnaire& questionnaire) {
  const auto& items = questionnaire.items;
  if (items.size() != 60) throw AssessmentError::load(fmt::format("expected 60 items, got {}", items.size()));
  std::array<std::size_t, 6> counts{};
  for (const auto& item : items) {
    const auto* letter = std::find(std::begin(kLetters), std::end(kLetters), item.dimension);
    if (letter == std::end(kLetters)) throw AssessmentError::load(fmt::format("invalid dimension on {}", item.id));
    ++counts[static_cast<std::size_t>(letter - std::begin(kLetters))];
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != 10)
      throw AssessmentError::load(fmt::format("dimension {} must have exactly 10 items", kLetters[i]));
  }
}

// A read that may write: without a row it stores the bundled questionnaire and returns it. Two
// overlapping first calls can both find no row, and then each loads and stores the file.
Task<AssessmentQuestionnaire> get_questionnaire(db::Db& db) {
  auto row = co_await stored(db);
  if (row) co_return std::move(*row);
  auto questionnaire = co_await load_on_pool();
  co_await store(db, questionnaire);
  co_return questionnaire;
}

Task<db::Revised<AssessmentQuestionnaire>> get_questionnaire_since(db::Db& db,
                                                                   std::optional<db::ContentRevision> known) {
  struct Read {
    db::ContentRevision now;
    bool unchanged = false;
    std::optional<AssessmentQuestionnaire> row;
  };
  // Revision and row are read in the same callback, so the row is returned with the revision seen
  // there. The lambda holds `known` by reference, which is valid because the task is awaited
  // before this coroutine ends.
  auto reading = db.with_content_revision([&](db::Connection& c, const db::ContentRevision& now) {
    // An empty `known` equals no revision, so a caller without one gets the row.
    Read out{now, known == now, std::nullopt};
    if (!out.unchanged) out.row = db::ContentTx(c).get_assessment_questionnaire();
    return out;
  });
  auto guarded = db_call(std::move(reading));
  Read read = co_await std::move(guarded);
  db::Revised<AssessmentQuestionnaire> out;
  // Unchanged content returns the revision with no rows. When the row is missing, it is seeded
  // instead and the revision is left unset, because read.now was taken before that write.
  if (read.unchanged || read.row) {
    out.revision = read.now;
    out.rows = std::move(read.row);
  } else {
    out.rows = co_await get_questionnaire(db);
  }
  co_return out;
}

// An existing row is left alone, so a restart does not overwrite a questionnaire stored through
// put_questionnaire.
Task<void> ensure_seeded(db::Db& db) {
  auto row = co_await stored(db);
  if (row) co_return;
  auto questionnaire = co_await load_on_pool();
  co_await store(db, questionnaire);
  log::info(kTarget, "seeded assessment_questionnaire",
            {log::str("version", questionnaire.version),
             log::num("items", static_cast<std::int64_t>(questionnaire.items.size()))});
}

// Validation comes before the store, so a refused questionnaire leaves the row as it was.
Task<AssessmentQuestionnaire> put_questionnaire(db::Db& db, AssessmentQuestionnaire questionnaire) {
  validate_questionnaire(questionnaire);
  co_await store(db, questionnaire);
  co_return questionnaire;
}

RiasecProfile score_with(const AssessmentQuestionnaire& questionnaire, const Answers& answers) {
  RiasecProfile profile;
  profile.version = questionnaire.version;
  // All six letters start at 0, so a letter without answers still appears in the result.
  for (char letter : kLetters) profile.raw[std::string(1, letter)] = 0;

  std::size_t answered = 0;
  if (!questionnaire.items.empty() && !answers.empty()) {
    // The loop follows the items, not the answers: answers with unknown ids are ignored, and an
    // unanswered item adds nothing to its letter's sum.
    for (const auto& item : questionnaire.items) {
      auto it = answers.find(item.id);
      if (it == answers.end()) continue;
      const std::int32_t v = it->second;
      if (v < questionnaire.scale.min || v > questionnaire.scale.max)
        throw AssessmentError::bad_request(fmt::format("answer for `{}` out of scale", item.id));
      std::string key;
      util::utf8::append(key, item.dimension);
      profile.raw[key] += v;
      ++answered;
    }
  }
  // With 60 items, 30 answers are enough and 29 are refused.
  if (answered < questionnaire.items.size() / 2)
    throw AssessmentError::bad_request("too few answers to score reliably");

  // 64-bit arithmetic: a scale near the 32-bit limits must not wrap.
  const std::int64_t product =
      static_cast<std::int64_t>(questionnaire.scale.max) * static_cast<std::int64_t>(questionnaire.items.size() / 6);
  // The highest sum a letter can reach: a scale up to 5 with 60 items gives 5 * 10 = 50, so a sum
  // of 35 scores 70. Skipped items still count here and thus lower the score. The floor of 1
  // prevents a division by zero or a negative number.
  const float denominator = static_cast<float>(product < 2 ? 1 : product);

  std::array<std::pair<char, float>, 6> ranking;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string key(1, kLetters[i]);
    const float sum = static_cast<float>(profile.raw[key]);
    const float quotient = sum / denominator;
    const float score = quotient * 100.0f;
    profile.scores[key] = score;
    ranking[i] = {kLetters[i], score};
  }
  // The stable sort keeps tied letters in the order of kLetters, so equal answers always give the
  // same type code.
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  // The ranking is sorted, so this is the highest score minus the lowest. The limit is inclusive:
  // 70 and 55 differ by 15 and give the message without a type code, while 70 and 54 give the
  // three leading letters.
  const float spread = ranking.front().second - ranking.back().second;
  if (spread <= 15.0f) {
    profile.undifferentiated = true;
    profile.message = kUndifferentiatedMessage;
  } else {
    profile.type_code = std::string{ranking[0].first, ranking[1].first, ranking[2].first};
  }
  return profile;
}

Task<RiasecProfile> score(db::Db& db, ScoreRequest request) {
  auto questionnaire = co_await get_questionnaire(db);
  // Answers refer to item ids of one version, so those given for another are refused before
  // scoring. Without a version the current questionnaire is used.
  if (request.version && *request.version != questionnaire.version)
    throw AssessmentError::not_found(std::move(*request.version));
  co_return score_with(questionnaire, request.answers);
}

}  // namespace kw::domain::assessment
