/*
 * Assembles the advisor's system prompt from a persona, a profile, a booth and a catalogue
 * context. profession_context makes that context: it lists the whole catalogue, then describes a
 * few picks, recommended slugs first and keyword matches of the query after them. Matching is a
 * substring search, so query and catalogue texts must go through the same lowering. Nothing is
 * kept between calls, and the views and pointers handed out refer to the caller's arguments.
 */
#include "ai/prompt.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kw::ai {

namespace {

// Compared byte for byte with lowered words, so entries must be lowercase, and umlaut words stand
// in both spellings. The order is free because the search is linear. The size must match the list:
// too large a number would leave empty entries at the end.
constexpr std::array<std::string_view, 106> kStopWords = {
    "aber",   "als",     "auch",   "auf",     "aus",     "bei",     "bin",     "bist",    "das",     "dass",
    "dem",    "den",     "denn",   "der",     "des",     "dich",    "die",     "dir",     "durch",   "ein",
    "eine",   "einem",   "einen",  "einer",   "eines",   "etwas",   "euch",    "gegen",   "gern",    "gerne",
    "hab",    "habe",    "haben",  "hat",     "hatte",   "hinter",  "ich",     "ihr",     "ist",     "kann",
    "kannst", "kein",    "keine",  "koennen", "k\u00f6nnen", "lieber", "mache", "machen", "macht", "mag",
    "man",    "mehr",    "mich",   "mir",     "mit",     "moechte", "m\u00f6chte", "muss", "muessen", "m\u00fcssen",
    "nach",   "nicht",   "nur",    "ohne",    "oder",    "schon",   "sehr",    "sein",    "sind",    "soll",
    "sollte", "tun",     "\u00fcber", "ueber", "und",    "uns",     "unter",   "viel",    "vom",     "von",
    "vor",    "waren",   "warum",  "was",     "welche",  "welcher", "welches", "wem",     "wen",     "wenn",
    "wer",    "wie",     "will",   "willst",  "wir",     "wo",      "wollen",  "zum",     "zur",     "arbeit",
    "arbeite", "arbeiten", "arbeitet", "beruf", "berufe", "job"};

// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// Code points of a text with their byte offsets; bytes that are not UTF-8
// count as one character that is neither blank nor alphanumeric.
struct Char {
  // Byte range [at, end) in the text; a leading "ä" has at 0 and end 2.
  std::size_t at;
  std::size_t end;
  bool space;
  bool alnum;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    // Moves i forward even over malformed bytes, so the loop ends; cp is then empty and both flags
    // stay false.
    auto cp = util::utf8::next(s, i);
    bool space = cp && u_isUWhiteSpace(static_cast<UChar32>(*cp));
    out.push_back({at, i, space, cp && is_alphanumeric(*cp)});
  }
  return out;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  // Steps by whole characters, so the cut never splits one: "Käse" cut to 2 gives "Kä", which is 3
  // bytes.
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) util::utf8::next(s, i);
  return std::string(s.substr(0, i));
}

// The tag's lowercase name, which is also its JSON form.
std::string_view tag_name(domain::profession::InterestTag tag) {
  for (const auto& [value, name] : json::Enum<domain::profession::InterestTag>::values)
    if (value == tag) return name;
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Letters outside ASCII keep their case: "ÄRZTIN" becomes "Ärztin". Titles are lowered the same
// way, so equal spellings still meet.
std::string lower_query(std::string_view query) { return util::ascii_lower(query); }

std::vector<std::string_view> keywords_of(std::string_view lowered) {
  auto chars = chars_of(lowered);
  std::vector<std::string_view> out;
  // Splits at white space, then trims each piece at both ends only: "(holz-bau)," gives "holz-bau"
  // with its hyphen.
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i].space) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    while (i < chars.size() && !chars[i].space) ++i;
    std::size_t first = begin, last = i;  // [first, last) after trimming
    while (first < last && !chars[first].alnum) ++first;
    while (last > first && !chars[last - 1].alnum) --last;
    // A piece of punctuation alone, such as "--", has nothing left, and chars[last - 1] below
    // would not belong to it.
    if (first == last) continue;
    // A view into the caller's text, valid only while that text lives unchanged.
    auto word = lowered.substr(chars[first].at, chars[last - 1].end - chars[first].at);
    // The length is in bytes: "öl" has 3 and passes, "it" has 2 and is dropped.
    if (word.size() >= 3 && !is_stop_word(word)) out.push_back(word);
  }
  return out;
}

std::vector<RankedEntry> rank_by_keywords(const std::vector<Profession>& catalogue, std::string_view query) {
  // Needs a name of its own: the keywords are views into it and are used until the loop ends.
  std::string lowered = lower_query(query);
  auto keywords = keywords_of(lowered);
  std::vector<RankedEntry> ranking;
  ranking.reserve(catalogue.size());
  for (const auto& p : catalogue) {
    std::string title = util::ascii_lower(p.title);
    std::string slug = util::ascii_lower(p.slug);
    std::string description = util::ascii_lower(p.description);
    std::int32_t score = 0;
    for (auto k : keywords) {
      // A keyword counts once per field, however often it occurs there. "holz" found in title,
      // slug and description gives 4 + 3 + 1 = 8; a word repeated in the query scores again.
      if (title.find(k) != std::string::npos) score += 4;
      if (slug.find(k) != std::string::npos) score += 3;
      if (description.find(k) != std::string::npos) score += 1;
    }
    // Points into the catalogue, so the ranking must not outlive it or a change to the vector.
    ranking.push_back({score, &p});
  }
  // Stable, so entries with equal scores keep their catalogue order and the prompt is the same for
  // the same input.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const RankedEntry& a, const RankedEntry& b) { return a.score > b.score; });
  return ranking;
}

std::string profession_index(const std::vector<Profession>& catalogue) {
  std::string out;
  for (const auto& p : catalogue) {
    std::vector<std::string> tags;
    for (auto tag : p.stats.interest) tags.emplace_back(tag_name(tag));
    out += fmt::format("- [{}] {} ({})\n", p.slug, p.title, join(tags, ", "));
  }
  return out;
}

std::string blurb_line(const Profession& p) {
  return fmt::format("- [{}] {}: {}\n", p.slug, p.title, truncate_chars(p.description, 180));
}

std::string profession_context(const std::vector<Profession>& catalogue, std::string_view query,
                               const std::vector<std::string>& recommended, std::size_t limit) {
  // An empty result makes build_advisor_system leave out the context section with its heading.
  if (catalogue.empty()) return {};
  std::string out = "### Alle Berufe\n" + profession_index(catalogue);

  std::vector<const Profession*> picks;
  // Recommendations take places first, in their given order. A slug that is not in the catalogue
  // is skipped without using one.
  for (const auto& slug : recommended) {
    if (picks.size() >= limit) break;
    auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const Profession& p) { return p.slug == slug; });
    if (it != catalogue.end()) picks.push_back(&*it);
  }
  for (const auto& entry : rank_by_keywords(catalogue, query)) {
    // Scores fall along the ranking, so the first zero means no later entry matches. With a limit
    // of 5 and two recommendations, at most three matches are added.
    if (picks.size() >= limit || entry.score == 0) break;
    bool taken = std::any_of(picks.begin(), picks.end(),
                             [&](const Profession* p) { return p->slug == entry.profession->slug; });
    if (!taken) picks.push_back(entry.profession);
  }

  if (!picks.empty()) {
    out += "\n### N\u00e4her betrachtet\n";
    for (const auto* p : picks) out += blurb_line(*p);
  }
  return out;
}

std::string format_profile_block(const std::optional<std::string>& type_code,
                                 const std::map<std::string, float>& scores, const std::vector<std::string>& top_slugs) {
  std::vector<std::string> lines;
  if (type_code) lines.push_back("Interessenstyp: " + *type_code);
  std::vector<std::string> parts;
  // Fixes the order of the output; iterating the map would give it alphabetically. Letters without
  // a score are left out.
  for (const char* letter : {"R", "I", "A", "S", "E", "C"}) {
    auto it = scores.find(letter);
    // Fixed notation rounds the exact binary value half to even: 42.5 gives 42.
    if (it != scores.end()) parts.push_back(fmt::format("{} {:.0f}", letter, static_cast<double>(it->second)));
  }
  if (!parts.empty()) lines.push_back("Auspr\u00e4gungen: " + join(parts, " \u00b7 "));
  if (!top_slugs.empty()) lines.push_back("Top-Empfehlungen: " + join(top_slugs, ", "));
  return join(lines, "\n");
}

std::string build_advisor_system(const std::optional<std::string>& stored_prompt,
                                 const std::optional<std::string>& profile_block,
                                 const std::optional<std::string>& booth_slug, std::string_view context) {
  std::string out;
  // A stored prompt of white space alone trims to nothing and so falls back to the default
  // persona. The view refers to stored_prompt, which outlives it.
  std::string_view persona = stored_prompt ? util::trim_unicode(*stored_prompt) : std::string_view();
  if (!persona.empty()) {
    out.append(persona);
    out += '\n';
  } else {
    out.append(kDefaultPersona);
  }
  if (profile_block) {
    out += "\n## Profil deines Gespr\u00e4chspartners\n";
    out += *profile_block;
    out += "\nBeziehe dich auf dieses Profil, ohne es vorzulesen. Sprich niedrige Werte nicht unaufgefordert an.\n";
  }
  if (booth_slug) out += fmt::format("\nDer Jugendliche steht gerade am Messestand `{}`.\n", *booth_slug);
  if (!context.empty()) {
    out += "\n## Passende Berufe (Kontext)\n";
    out.append(context);
  }
  return out;
}

}  // namespace kw::ai
