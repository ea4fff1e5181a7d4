// The profession catalogue's rules.
#include "domain/professions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"
#include "runtime/blocking.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::domain::professions {

namespace {

// Characters of the trimmed text, as the limits count them.
bool length_within(std::string_view text, std::size_t most) {
  // Counts characters, not bytes, so an umlaut is one. Text of nothing but white space trims to
  // length 0 and fails the lower bound.
  const std::size_t n = util::utf8::length(util::trim_unicode(text));
  return n >= 1 && n <= most;
}

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A store failure, kept whole for the log.
constexpr StoredAs<ProfessionError> stored{};

[[noreturn]] void refuse(std::string message) { throw ProfessionError::bad_request(std::move(message)); }

// The booth's avatar and hall (steps 9 and 10 of the upsert).
Task<void> settle_booth(db::Db& db, profession::Profession& p) {
  // The booth must be set: it is dereferenced without a test, and upsert calls this just in that
  // case. The normalized letter is written back into p, so " B " is stored as "b".
  p.booth->avatar_id = unicode_lower(util::trim_unicode(p.booth->avatar_id));
  const std::string& avatar = p.booth->avatar_id;
  // The length test comes first, so avatar[0] is read for a one-byte string. An empty avatar is
  // refused here, not replaced by the default.
  if (avatar.size() != 1 || avatar[0] < 'a' || avatar[0] > 'r') refuse("booth.avatar_id must be a letter a\u2013r");
  const std::string hall = p.hall ? trimmed(*p.hall) : std::string();
  // Checked before the query, so a missing or blank hall is refused without asking the database.
  if (hall.empty()) refuse("hall is required when booth is set");
  auto halls = co_await stored(db.list_halls());
  // The comparison is exact: white space around the hall was trimmed, but a difference in case
  // makes it unknown.
  const bool known = std::any_of(halls.begin(), halls.end(), [&](const db::HallRow& h) { return h.slug == hall; });
  if (!known) refuse(fmt::format("hall `{}` does not exist", hall));
  p.hall = hall;
}

Task<void> settle_career_world(db::Db& db, profession::Profession& p) {
  if (!p.career_world_scene_slug) co_return;
  std::string scene = trimmed(*p.career_world_scene_slug);
  // A blank slug means no career world and is stored as absent, not refused.
  if (scene.empty()) {
    p.career_world_scene_slug.reset();
    co_return;
  }
  auto world = co_await stored(db.get_career_world(scene));
  if (!world) refuse(fmt::format("career world `{}` does not exist \u2014 upload it first", scene));
  p.career_world_scene_slug = std::move(scene);
}

}  // namespace

void validate_dialog_tree(const profession::DialogTree& tree, std::string_view slug) {
  // Just the tree's side is trimmed, so the caller has to pass a trimmed slug, as upsert does.
  if (util::trim_unicode(tree.slug) != slug)
    throw ProfessionError::bad_request("dialog.slug must match profession slug");
  if (tree.nodes.empty()) throw ProfessionError::bad_request("dialog must contain at least one node");
  if (!tree.nodes.contains(tree.start))
    throw ProfessionError::bad_request(fmt::format("dialog start node `{}` missing from nodes", tree.start));
  for (const auto& [id, node] : tree.nodes) {
    if (!length_within(node.text, 2000))
      throw ProfessionError::bad_request(fmt::format("dialog node `{}` text must be 1\u20132000 characters", id));
    if (node.choices.empty() || node.choices.size() > 8)
      throw ProfessionError::bad_request(fmt::format("dialog node `{}` must have 1\u20138 choices", id));
    for (const auto& choice : node.choices) {
      if (!length_within(choice.text, 200))
        throw ProfessionError::bad_request(
            fmt::format("dialog node `{}` choice text must be 1\u2013200 characters", id));
      // A choice without a target passes. Only the target's existence is tested, so a node may
      // lead back to itself or to an earlier one.
      if (choice.go_to && !tree.nodes.contains(*choice.go_to))
        throw ProfessionError::bad_request(
            fmt::format("dialog node `{}` choice goto `{}` not found", id, *choice.go_to));
    }
  }
}

bool is_valid_slug(std::string_view slug) noexcept { return util::is_kebab_case(slug); }

Task<std::vector<profession::Profession>> list(std::shared_ptr<db::Db> db) {
  // The shared_ptr taken by value lives in the coroutine frame and keeps the handle alive across
  // the await; list_since takes a reference and leaves that to its caller.
  co_return co_await stored(db->list_professions());
}

Task<profession::Profession> get(std::shared_ptr<db::Db> db, std::string slug) {
  auto found = co_await stored(db->get_profession(slug));
  if (!found) throw ProfessionError::not_found(std::move(slug));
  co_return std::move(*found);
}

Task<db::Revised<std::vector<profession::Profession>>> list_since(db::Db& db,
                                                                  std::optional<db::ContentRevision> known) {
  // The callback borrows `known` from this coroutine's frame, which lives until the await is done.
  // The rows are read inside it, on the connection handed over with `now`; fetching them after the
  // await could pair newer rows with an older revision.
  co_return co_await stored(db.with_content_revision([&](db::Connection& c, const db::ContentRevision& now) {
    db::Revised<std::vector<profession::Profession>> out{now, std::nullopt};
    // An empty `known` differs from each revision, so a caller without one gets the rows.
    if (known != now) out.rows = db::ContentTx(c).list_professions();
    return out;
  }));
}

Task<db::Revised<profession::Profession>> get_since(db::Db& db, std::string slug,
                                                    std::optional<db::ContentRevision> known) {
  struct Read {
    db::Revised<profession::Profession> entry;
    // Separates two cases that both leave the rows empty: the caller's revision is current, or the
    // slug has no row. It stays true when the lookup is skipped, so an unchanged revision is not
    // reported as NotFound.
    bool found = true;
  };
  Read read = co_await stored(db.with_content_revision([&](db::Connection& c, const db::ContentRevision& now) {
    Read out{{now, std::nullopt}};
    if (known != now) {
      out.entry.rows = db::ContentTx(c).get_profession(slug);
      out.found = out.entry.rows.has_value();
    }
    return out;
  }));
  // The slug is moved from here, after the await, because the callback above still reads it by
  // reference.
  if (!read.found) throw ProfessionError::not_found(std::move(slug));
  co_return std::move(read.entry);
}

namespace {

Task<std::vector<char>> booths_of(const BoothCheck& check, const std::vector<std::string_view>& slugs) {
  // A cached answer returns on the calling thread and spares the trip to the blocking pool.
  if (auto cached = check.cached(slugs)) co_return std::move(*cached);
  // The lambda borrows `check` and `slugs` while it runs on the pool. Both belong to the calling
  // coroutine, which must stay suspended on this task until it ends.
  auto asking = runtime::blocking::run([&] { return check.asked(slugs); });
  co_return co_await std::move(asking);
}

}  // namespace

Task<std::vector<char>> bundled_booths(BoothCheck check, const std::vector<profession::Profession>& professions) {
  std::vector<std::string_view> slugs;
  slugs.reserve(professions.size());
  // The views point into the caller's professions, which must stay alive and unchanged until the
  // task ends. Slugs are passed in list order, so an answer belongs to the profession at the same
  // index.
  for (const auto& p : professions) slugs.push_back(p.slug);
  auto asking = booths_of(check, slugs);
  co_return co_await std::move(asking);
}

Task<bool> bundled_booth(BoothCheck check, const profession::Profession& profession) {
  const std::vector<std::string_view> slugs{profession.slug};
  auto asking = booths_of(check, slugs);
  const std::vector<char> bundled = co_await std::move(asking);
  // front() relies on the check giving one entry per slug asked; an empty result would be
  // undefined behaviour here.
  co_return bundled.front() != 0;
}

Task<profession::Profession> upsert(std::shared_ptr<db::Db> db, std::string path_slug, profession::Profession p) {
  // Trimmed first because the later steps use this form: the path comparison, the dialog check,
  // the stored row and the read back.
  p.slug = trimmed(p.slug);
  if (p.slug.empty()) refuse("slug is required");
  if (p.slug != util::trim_unicode(path_slug)) refuse("path slug must match body slug");
  if (!is_valid_slug(p.slug)) refuse("slug must be lowercase kebab-case");
  // Trimming serves the emptiness test alone; both texts are stored as sent, with their outer
  // white space.
  if (util::trim_unicode(p.title).empty() || util::trim_unicode(p.description).empty())
    refuse("title and description are required");
  if (p.stats.difficulty < 1 || p.stats.difficulty > 5) refuse("difficulty must be between 1 and 5");
  if (p.stats.interest.empty()) refuse("at least one interest tag is required");
  if (p.booth) {
    // The checks that need the database come after the plain field checks, so a bad slug or
    // difficulty is refused without a query. Moving a step changes which message an input with
    // several errors gets.
    co_await settle_booth(*db, p);
  } else {
    p.hall.reset();  // a hall without a booth is dropped without a word
  }
  co_await settle_career_world(*db, p);
  if (p.dialog) validate_dialog_tree(*p.dialog, p.slug);
  // Row and dialog together: a failed dialog write must not leave the new
  // columns beside the old dialog.
  std::string slug = p.slug;
  // The slug was copied beforehand because p is moved from here.
  co_await stored(db->save_profession(std::move(p)));
  // Reading back returns the stored form, including the booth image hashes, which come from the
  // stored metadata and not from the request.
  co_return co_await get(std::move(db), std::move(slug));
}

Task<void> delete_profession(std::shared_ptr<db::Db> db, std::string slug) {
  const std::uint64_t removed = co_await stored(db->delete_profession(slug));
  // The removed row count decides the outcome, with no lookup beforehand; deleting the same slug a
  // second time therefore gives NotFound.
  if (removed == 0) throw ProfessionError::not_found(std::move(slug));
}

}  // namespace kw::domain::professions
