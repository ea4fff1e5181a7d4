#pragma once
// The advisor's system text: the persona, the pupil's profile, the booth the
// pupil stands at, an index of every profession and a closer look at a few,
// picked first from the pupil's recommendations and then by the words of the
// last question. Pure text builders: no I/O, no errors.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/profession.hpp"

namespace kw::ai {

using domain::profession::Profession;

inline constexpr std::string_view kDefaultPersona =
    "Du bist ZORVA, eine freundliche Berufsberaterin f\u00fcr Jugendliche in Deutschland. Antworte kurz, klar und "
    "auf Deutsch. Verlinke Berufe nur \u00fcber ihre Slugs in eckigen Klammern wie [mechatroniker]. Erfinde keine "
    "Berufe au\u00dferhalb des Kontexts.\n";

struct RankedEntry {
  std::int32_t score = 0;
  const Profession* profession = nullptr;
};

// The keywords of a query: ASCII-lower-cased, split at Unicode white space,
// trimmed of non-alphanumeric characters at both ends, at least 3 bytes and
// no stop word. Slices of `lowered`, in query order, repeats kept.
std::string lower_query(std::string_view query);
std::vector<std::string_view> keywords_of(std::string_view lowered);

// Every profession with its score, best first; ties keep catalogue order.
std::vector<RankedEntry> rank_by_keywords(const std::vector<Profession>& catalogue, std::string_view query);

// "- [slug] Title (tag, tag)\n" per profession.
std::string profession_index(const std::vector<Profession>& catalogue);
// "- [slug] Title: <first 180 characters of the description>\n".
std::string blurb_line(const Profession& profession);

// The index of the whole catalogue and closer-look lines for up to `limit`
// picks; empty for an empty catalogue.
std::string profession_context(const std::vector<Profession>& catalogue, std::string_view query,
                               const std::vector<std::string>& recommended, std::size_t limit);

// Up to three lines: type code, scores of the six letters, top slugs.
std::string format_profile_block(const std::optional<std::string>& type_code,
                                 const std::map<std::string, float>& scores, const std::vector<std::string>& top_slugs);

std::string build_advisor_system(const std::optional<std::string>& stored_prompt,
                                 const std::optional<std::string>& profile_block,
                                 const std::optional<std::string>& booth_slug, std::string_view context);

}  // namespace kw::ai
