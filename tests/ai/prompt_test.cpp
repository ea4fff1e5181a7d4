// The advisor's system text, byte for byte, and the keyword ranking behind it.
#include "ai/prompt.hpp"

#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::ai;
namespace {

using domain::profession::InterestTag;

// Sets just the fields the system text and the ranking are checked on. Without tags the index line
// ends in empty brackets, as "tischler" shows.
Profession profession(std::string slug, std::string title, std::string description,
                      std::vector<InterestTag> tags = {}) {
  Profession p;
  p.slug = std::move(slug);
  p.title = std::move(title);
  p.description = std::move(description);
  p.stats.interest = std::move(tags);
  return p;
}

// In slug order, as the catalogue query returns it.
std::vector<Profession> catalogue() {
  return {
      profession("altenpfleger", "Altenpfleger/in", "Pflegt und begleitet \u00e4ltere Menschen im Alltag.",
                 {InterestTag::Sozial}),
      profession("fachinformatiker", "Fachinformatiker/in", "Entwickelt Software und betreut IT-Systeme.",
                 {InterestTag::Digital, InterestTag::Technik}),
      profession("mechatroniker", "Mechatroniker/in",
                 "Baut und wartet Anlagen aus Mechanik und Elektronik. Mechatroniker arbeiten im Team.",
                 {InterestTag::Technik, InterestTag::Handwerk}),
      profession("tischler", "Tischler/in", ""),
  };
}

// Ends in one newline, and each section after it starts with another, which gives the blank line
// between them.
const std::string kPersona =
    "Du bist ZORVA, eine freundliche Berufsberaterin f\u00fcr Jugendliche in Deutschland. Antworte kurz, klar und "
    "auf Deutsch. Verlinke Berufe nur \u00fcber ihre Slugs in eckigen Klammern wie [mechatroniker]. Erfinde keine "
    "Berufe au\u00dferhalb des Kontexts.\n";

// One line for each entry of catalogue(), in its order, with the tags in the order they were
// given. A change to catalogue() has to be repeated here, and the Context test also cuts this
// exact text off the front of its results.
const std::string kIndex =
    "### Alle Berufe\n"
    "- [altenpfleger] Altenpfleger/in (sozial)\n"
    "- [fachinformatiker] Fachinformatiker/in (digital, technik)\n"
    "- [mechatroniker] Mechatroniker/in (technik, handwerk)\n"
    "- [tischler] Tischler/in ()\n";

TEST(AdvisorSystemText, GoldenWithEverySection) {
  auto cat = catalogue();
  std::map<std::string, float> scores{{"R", 66.7f}, {"I", 42.5f}, {"S", 10.0f}, {"x", 5.0f}, {"c", 1.0f}};
  auto block = format_profile_block("RIA", scores, {"mechatroniker"});
  // "gibt-es-nicht" is not in the catalogue and is skipped without an error. The question also
  // hits "mechatroniker", which is already picked as a recommendation and so appears once.
  auto context =
      profession_context(cat, "Wie werde ich Mechatroniker?", {"mechatroniker", "gibt-es-nicht", "fachinformatiker"}, 8);
  auto text = build_advisor_system(std::nullopt, block, "mechatroniker", context);
  EXPECT_EQ(text,
            kPersona +
                "\n## Profil deines Gespr\u00e4chspartners\n"
                "Interessenstyp: RIA\n"
                "Auspr\u00e4gungen: R 67 \u00b7 I 42 \u00b7 S 10\n"
                "Top-Empfehlungen: mechatroniker\n"
                "Beziehe dich auf dieses Profil, ohne es vorzulesen. Sprich niedrige Werte nicht unaufgefordert an.\n"
                "\nDer Jugendliche steht gerade am Messestand `mechatroniker`.\n"
                "\n## Passende Berufe (Kontext)\n" +
                kIndex +
                "\n### N\u00e4her betrachtet\n"
                "- [mechatroniker] Mechatroniker/in: Baut und wartet Anlagen aus Mechanik und Elektronik. "
                "Mechatroniker arbeiten im Team.\n"
                "- [fachinformatiker] Fachinformatiker/in: Entwickelt Software und betreut IT-Systeme.\n");
}

// An absent value and an empty one differ for the profile block and the booth: absent drops the
// section, empty keeps its fixed wording. A blank stored prompt, by contrast, falls back to the
// persona, and an empty context drops its section.
TEST(AdvisorSystemText, SectionsComeOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> prompt, block, booth;
    std::string context;
    std::string text;
  };
  // The line break that opens the second literal is the one that follows the block; with an empty
  // block it leaves a blank line under the heading.
  const std::string profile_empty =
      "\n## Profil deines Gespr\u00e4chspartners\n"
      "\nBeziehe dich auf dieses Profil, ohne es vorzulesen. Sprich niedrige Werte nicht unaufgefordert an.\n";
  const Case cases[] = {
      {"persona only", {}, {}, {}, "", kPersona},
      {"blank stored prompt", " \n\t", {}, {}, "", kPersona},
      {"stored prompt trimmed", "\n  Sei ZORVA.  \n\n", {}, {}, "", "Sei ZORVA.\n"},
      {"empty block still a section", {}, "", {}, "", kPersona + profile_empty},
      {"empty booth slug", {}, {}, "", "", kPersona + "\nDer Jugendliche steht gerade am Messestand ``.\n"},
      {"context", "P", {}, {}, "X\n", "P\n\n## Passende Berufe (Kontext)\nX\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_advisor_system(c.prompt, c.block, c.booth, c.context), c.text);
  }
}

TEST(Keywords, PiecesOfTheLowerCasedQuery) {
  struct Case {
    std::string query;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Wie werde ich Mechatroniker?", {"werde", "mechatroniker"}},
      {"(KFZ) kfz-mechatroniker!!", {"kfz", "kfz-mechatroniker"}},
      // Only ASCII letters are lower-cased, lengths count bytes.
      {"\u00dcber \u00fcber \u00d6l", {"\u00dcber", "\u00d6l"}},
      {"ich und du, ab ?! ...", {}},
      {"Technik\u00a0Pflege\u2003\tHolz", {"technik", "pflege", "holz"}},
      {"\u201ePflege\u201c 3D-Druck 42", {"pflege", "3d-druck"}},
      {"Job Beruf Arbeit arbeiten", {}},
      {"holz holz", {"holz", "holz"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto lowered = lower_query(c.query);
    // Copied into strings below, so that the comparison is by text.
    auto words = keywords_of(lowered);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
}

TEST(Ranking, ScoresByFieldAndKeepsCatalogueOrderOnTies) {
  auto cat = catalogue();
  cat.push_back(profession("zahnarzt", "\u00c4rztin f\u00fcr Z\u00e4hne", "zahn"));
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, int>> top;  // leading entries
  };
  // Words match inside longer ones: "pfleg" finds title, slug and description of "altenpfleger"
  // for 4 + 3 + 1 = 8, while "informatik" finds only title and slug of "fachinformatiker" for 7.
  const Case cases[] = {
      // title 4 + slug 3 + description 1, once per keyword occurrence
      {"mechatroniker", {{"mechatroniker", 8}, {"altenpfleger", 0}}},
      {"mechatroniker Mechatroniker", {{"mechatroniker", 16}}},
      {"und", {{"altenpfleger", 0}, {"fachinformatiker", 0}}},
      {"software anlagen", {{"fachinformatiker", 1}, {"mechatroniker", 1}, {"altenpfleger", 0}}},
      {"informatik pfleg", {{"altenpfleger", 8}, {"fachinformatiker", 7}}},
      {"\u00e4rztin", {{"altenpfleger", 0}}},
      {"zahn", {{"zahnarzt", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto ranking = rank_by_keywords(cat, c.query);
    // Entries with score 0 stay in the ranking. The fatal check also protects the indexing below.
    ASSERT_EQ(ranking.size(), cat.size());
    for (std::size_t i = 0; i < c.top.size(); ++i) {
      EXPECT_EQ(ranking[i].profession->slug, c.top[i].first) << i;
      EXPECT_EQ(ranking[i].score, c.top[i].second) << i;
    }
  }
}

TEST(Context, PicksRecommendationsThenKeywordHits) {
  auto cat = catalogue();
  // Gives the slugs of the detailed part in order. The index comes first even when nothing is
  // picked, and has to be cut off because its lines start with "- [" too.
  auto picked = [&](const std::string& query, const std::vector<std::string>& recommended, std::size_t limit = 8) {
    auto text = profession_context(cat, query, recommended, limit);
    EXPECT_EQ(text.substr(0, kIndex.size()), kIndex);
    std::string rest = text.substr(kIndex.size());
    std::vector<std::string> slugs;
    // For "- [tischler]" at position 0 the bracket closes at 11, so the slug is the 11 - 0 - 3 = 8
    // characters from position 3.
    for (std::size_t at = rest.find("- ["); at != std::string::npos; at = rest.find("- [", at + 1))
      slugs.push_back(rest.substr(at + 3, rest.find(']', at) - at - 3));
    return slugs;
  };
  using V = std::vector<std::string>;
  // Entries without a hit are never used to fill up to the limit.
  EXPECT_EQ(picked("", {}), V{});
  EXPECT_EQ(picked("ich und", {}), V{});
  EXPECT_EQ(picked("", {"tischler"}), V{"tischler"});
  EXPECT_EQ(picked("software", {"fehlt", "tischler"}), (V{"tischler", "fachinformatiker"}));
  // A recommendation that is also a hit is picked once, in its place.
  EXPECT_EQ(picked("software mechatroniker", {"fachinformatiker"}), (V{"fachinformatiker", "mechatroniker"}));
  // The recommendations are not checked against each other.
  EXPECT_EQ(picked("", {"tischler", "tischler"}), (V{"tischler", "tischler"}));
  // A full set of recommendations leaves no room for hits.
  EXPECT_EQ(picked("software", {"tischler", "altenpfleger"}, 2), (V{"tischler", "altenpfleger"}));
  // With room for one, the score decides: "mechatroniker" has 8 and "fachinformatiker" 1, although
  // "software" comes first in the query.
  EXPECT_EQ(picked("software mechatroniker", {}, 1), V{"mechatroniker"});
  // No catalogue means no index heading either, so build_advisor_system gets an empty context and
  // leaves its section out.
  EXPECT_EQ(profession_context({}, "mechatroniker", {"mechatroniker"}, 8), "");
}

TEST(Blurb, CutsTheDescriptionAt180Characters) {
  // 180 characters but 360 bytes; a cut by bytes would already shorten this text.
  std::string d180;
  for (int i = 0; i < 180; ++i) d180 += "\u00e4";
  EXPECT_EQ(blurb_line(profession("a", "A", d180)), "- [a] A: " + d180 + "\n");
  // The 181st character goes without an ellipsis; blanks and line breaks inside the limit are kept
  // as they are.
  EXPECT_EQ(blurb_line(profession("a", "A", d180 + "x")), "- [a] A: " + d180 + "\n");
  EXPECT_EQ(blurb_line(profession("a", "A", " zwei\nZeilen ")), "- [a] A:  zwei\nZeilen \n");
}

TEST(ProfileBlock, LinesForWhatIsGiven) {
  struct Case {
    std::optional<std::string> type_code;
    std::map<std::string, float> scores;
    std::vector<std::string> slugs;
    std::string block;
  };
  // Lines are joined by newlines with none at the end. Scores without a single known letter ("r",
  // "Q") give no line at all, whereas an empty type code still gives its label. Halves round to
  // even here too: 0.5 becomes 0 and 1.5 becomes 2.
  const Case cases[] = {
      {{}, {}, {}, ""},
      {"", {}, {}, "Interessenstyp: "},
      {{}, {{"r", 50.0f}, {"Q", 1.0f}}, {}, ""},
      {{}, {{"C", 0.5f}, {"E", 1.5f}, {"A", 99.49f}}, {},
       "Auspr\u00e4gungen: A 99 \u00b7 E 2 \u00b7 C 0"},
      {"SE", {}, {"a", "b"}, "Interessenstyp: SE\nTop-Empfehlungen: a, b"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_profile_block(c.type_code, c.scores, c.slugs), c.block);
}

}  // namespace
}  // namespace kw::test
