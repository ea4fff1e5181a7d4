/*
 * Turns an ECMA-262 pattern into Boost regular expressions and searches text with them. Compiling
 * decodes the pattern to code points and translates it twice with a one-pass recursive descent
 * parser: once for all of Unicode, once cut down to ASCII. The parser first counts the capture
 * groups, then walks the pattern and appends Boost syntax to one output string as it goes, and any
 * syntax error leaves it as std::invalid_argument. Character sets travel as lists of inclusive
 * code point ranges until they are written out. A search takes the ASCII expression when there is
 * one and the text is all ASCII, and the Unicode one otherwise; the match buffers belong to the
 * thread.
 */
#include "schema/regex.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/regex/icu.hpp>
#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "schema/detail.hpp"
#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::schema::detail {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;
// Also the upper end of every complement, so negated sets cover exactly U+0000 to U+10FFFF.
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Each group level recurses through several parser methods, so this bounds the use of the call
// stack.
constexpr int kMaxGroupNesting = 256;

// Sorts the ranges and joins those that overlap or touch: {0x30-0x39, 0x3A-0x40} becomes
// {0x30-0x40}. complement() and emit_set() rely on the resulting order.
void normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges merged;
  for (const auto& [lo, hi] : r) {
    if (!merged.empty() && lo <= merged.back().second + 1) {
      // The maximum matters when a range lies inside the one before it: 0x41-0x5A followed by
      // 0x42-0x43 must still end at 0x5A.
      merged.back().second = std::max(merged.back().second, hi);
    } else {
      merged.emplace_back(lo, hi);
    }
  }
  r = std::move(merged);
}

// Collects the gaps between the sorted ranges. For digits, 0x30-0x39, it yields 0-0x2F and
// 0x3A-0x10FFFF; an empty set yields the whole code space.
Ranges complement(Ranges r) {
  normalize(r);
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  // When the last range ends at U+10FFFF, next is 0x110000 and no tail is added.
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

// The ECMA-262 classes: ASCII digits and word characters, and WhiteSpace
// plus LineTerminator for \s.
const Ranges kDigit{{U'0', U'9'}};
const Ranges kWord{{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};
const Ranges kSpace{{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680},
                    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                    {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
const Ranges kLineTerminators{{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};

// The same characters as kWord, in Boost syntax for the lookarounds that replace \b and \B. The
// two must change together.
constexpr const char* kWordClass = "[0-9A-Z_a-z]";

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) util::utf8::append(out, c);
  return out;
}

// One class atom: a single character or a whole set (\d, \p{..}, ...).
struct ClassAtom {
  // Tells which of the other two fields counts: code_point when true, set when false. Only single
  // atoms can be the ends of a range.
  bool single = true;
  char32_t code_point = 0;
  Ranges set;
};

// Parses an ECMA-262 pattern and writes the equivalent Boost expression.
class Translator {
 public:
  // With `ascii_text`, the expression is meant for ASCII text only: classes
  // are cut down to ASCII and non-ASCII characters match nothing, which
  // changes no result on such text and lets Boost use its fast byte sets.
  Translator(std::u32string pattern, bool ascii_text) : p_(std::move(pattern)), ascii_(ascii_text) {}

  // May be called once per object: it consumes the position and moves the output away. The
  // top-level disjunction stops only at the end or at a ')' that no group opened, hence the check
  // after it.
  std::string run() {
    count_groups();
    disjunction();
    if (!eof()) fail("unmatched ')'");
    return std::move(out_);
  }

 private:
  // Nothing is unwound on failure; position, depth and output stay as they are, and the translator
  // is of no further use.
  [[noreturn]] void fail(const std::string& why) const { throw std::invalid_argument(why); }

  bool eof() const { return i_ >= p_.size(); }
  // Past the end this gives a value above every code point, so comparisons with real characters
  // fail and callers need no separate end check before looking ahead.
  char32_t peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : char32_t{0xFFFFFFFF};
  }
  bool looking_at(std::u32string_view s) const { return std::u32string_view(p_).substr(i_, s.size()) == s; }

  // Capture groups are numbered in order of their opening parenthesis;
  // names are known before their groups so that \k<name> may come first.
  void count_groups() {
    bool in_class = false;
    for (std::size_t k = 0; k < p_.size(); ++k) {
      char32_t c = p_[k];
      // An escaped character opens nothing, so \( is not a group; inside a class '(' is plain too,
      // as in [(].
      if (c == U'\\') {
        ++k;
      } else if (in_class) {
        if (c == U']') in_class = false;
      } else if (c == U'[') {
        in_class = true;
      } else if (c == U'(') {
        if (k + 1 < p_.size() && p_[k + 1] == U'?') {
          // (?<= and (?<! are lookbehinds and capture nothing; (?: and the lookaheads fail this
          // test as well. In (a)(?:b)(?<x>c) the count ends at 2 and x is group 2.
          if (k + 3 < p_.size() && p_[k + 2] == U'<' && p_[k + 3] != U'=' && p_[k + 3] != U'!') {
            ++groups_;
            std::size_t end = p_.find(U'>', k + 3);
            if (end == std::u32string::npos) fail("unterminated group name");
            std::u32string name = p_.substr(k + 3, end - k - 3);
            check_group_name(name);
            if (!names_.emplace(name, groups_).second) fail("duplicate group name \"" + utf8(name) + "\"");
          }
        } else {
          ++groups_;
        }
      }
    }
  }

  void check_group_name(const std::u32string& name) const {
    if (name.empty()) fail("empty group name");
    for (std::size_t k = 0; k < name.size(); ++k) {
      char32_t c = name[k];
      // Non-ASCII characters are all accepted; digits are allowed except in first place.
      bool ok = c >= 0x80 || c == U'$' || c == U'_' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
                (k > 0 && c >= U'0' && c <= U'9');
      if (!ok) fail("invalid group name \"" + utf8(name) + "\"");
    }
  }

  void disjunction() {
    alternative();
    while (!eof() && peek() == U'|') {
      ++i_;
      out_ += '|';
      alternative();
    }
  }

  // May consume nothing: an empty alternative, as in (a|), is valid and matches the empty text.
  void alternative() {
    while (!eof() && peek() != U'|' && peek() != U')') term();
  }

  // Assertions come first because they take no quantifier; everything else is an atom with an
  // optional quantifier.
  void term() {
    char32_t c = peek();
    if (c == U'^') {
      ++i_;
      // Boost's own ^ and $ also match around line breaks inside the text. The ECMA-262 ones,
      // without the multiline flag, mean the very start and end, so c$ must not match "abc\n".
      out_ += "\\A";
      no_quantifier();
      return;
    }
    if (c == U'$') {
      ++i_;
      out_ += "\\z";
      no_quantifier();
      return;
    }
    if (c == U'\\' && (peek(1) == U'b' || peek(1) == U'B')) {
      bool boundary = peek(1) == U'b';
      i_ += 2;
      // Spelled out because Boost's \b would count letters such as é as word characters in Unicode
      // text. A boundary has a word character on exactly one side, a non-boundary on both sides or
      // neither; the text's ends count as non-word.
      std::string w = kWordClass;
      if (boundary) {
        out_ += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
      } else {
        out_ += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
      }
      no_quantifier();
      return;
    }
    // Must be tried before atom(), which would take (?<= or (?<! for the start of a named group.
    for (std::u32string_view look : {U"(?=", U"(?!", U"(?<=", U"(?<!"}) {
      if (looking_at(look)) {
        i_ += look.size();
        out_ += utf8(std::u32string(look));
        group_body();
        no_quantifier();
        return;
      }
    }
    atom();
    quantifier();
  }

  // Parses from just after an opening parenthesis, whose Boost form the caller has already
  // written, through the closing one.
  void group_body() {
    if (++depth_ > kMaxGroupNesting) fail("groups nested too deeply");
    disjunction();
    if (eof()) fail("missing ')'");
    ++i_;
    out_ += ')';
    --depth_;
  }

  // Length of a {n}, {n,} or {n,m} quantifier at the current position, 0 if none.
  std::size_t braced_quantifier_length() const {
    std::size_t k = i_;
    if (k >= p_.size() || p_[k] != U'{') return 0;
    ++k;
    std::size_t digits = 0;
    while (k < p_.size() && p_[k] >= U'0' && p_[k] <= U'9') ++k, ++digits;
    // A low bound is required: {,5} is no quantifier and its characters stand for themselves.
    if (digits == 0) return 0;
    if (k < p_.size() && p_[k] == U',') {
      ++k;
      while (k < p_.size() && p_[k] >= U'0' && p_[k] <= U'9') ++k;
    }
    if (k >= p_.size() || p_[k] != U'}') return 0;
    return k + 1 - i_;
  }

  bool at_quantifier() const {
    char32_t c = peek();
    return c == U'*' || c == U'+' || c == U'?' || braced_quantifier_length() > 0;
  }

  // Called right after an assertion, which ECMA-262 in Unicode mode does not let be repeated: ^*
  // and (?=a)+ are refused.
  void no_quantifier() const {
    if (!eof() && at_quantifier()) fail("nothing to repeat");
  }

  void quantifier() {
    if (eof()) return;
    char32_t c = peek();
    if (c == U'*' || c == U'+' || c == U'?') {
      out_ += static_cast<char>(c);
      ++i_;
    } else if (std::size_t len = braced_quantifier_length(); len > 0) {
      std::string q = utf8(p_.substr(i_, len));
      // Boost takes counts up to its own limits; far beyond them is refused here.
      std::uint64_t bounds[2] = {0, 0};
      int which = 0;
      bool has_high = false;
      for (char ch : q) {
        if (ch >= '0' && ch <= '9') {
          bounds[which] = bounds[which] * 10 + static_cast<std::uint64_t>(ch - '0');
          // Checked after each digit, so the value stays near a billion at most and cannot
          // overflow, however long the number is.
          if (bounds[which] > 100000000) fail("quantifier " + q + " too large");
          // Set only by a digit after the comma. In {2,} the upper bound stays 0 but means no
          // limit, so it must not be compared; {3,1} is refused.
          if (which == 1) has_high = true;
        } else if (ch == ',') {
          which = 1;
        }
      }
      if (has_high && bounds[0] > bounds[1]) fail("numbers out of order in quantifier " + q);
      out_ += q;
      i_ += len;
    } else {
      return;
    }
    // The lazy form. Another quantifier after this one is left for the next term, where atom()
    // refuses it, so a++ never reaches Boost as a possessive quantifier.
    if (!eof() && peek() == U'?') {
      out_ += '?';
      ++i_;
    }
  }

  void atom() {
    char32_t c = peek();
    switch (c) {
      case U'.':
        ++i_;
        // The dot is written as an explicit set, so what it matches does not depend on Boost's own
        // rules for line ends.
        emit_set(complement(kLineTerminators));
        return;
      case U'(':
        if (looking_at(U"(?:")) {
          i_ += 3;
          out_ += "(?:";
        } else if (looking_at(U"(?<")) {
          // Written as a plain capture. As the other groups this class adds are non-capturing,
          // Boost's numbers agree with those from count_groups().
          i_ = p_.find(U'>', i_) + 1;  // the name was checked when counting groups
          out_ += '(';
        } else if (looking_at(U"(?")) {
          fail("invalid group");
        } else {
          ++i_;
          out_ += '(';
        }
        group_body();
        return;
      case U'[':
        char_class();
        return;
      case U'\\':
        atom_escape();
        return;
      case U'*':
      case U'+':
      case U'?':
        fail("nothing to repeat");
      case U'{':
        if (braced_quantifier_length() > 0) fail("nothing to repeat");
        break;
      default:
        break;
    }
    // A lone '{', '}' or ']' stands for itself, as in web browsers.
    ++i_;
    emit_char(c);
  }

  void atom_escape() {
    ++i_;
    if (eof()) fail("\\ at end of pattern");
    char32_t c = p_[i_];
    // These keep the position on the letter, since class_escape_set() reads it itself.
    if (c == U'd' || c == U'D' || c == U'w' || c == U'W' || c == U's' || c == U'S' || c == U'p' || c == U'P') {
      emit_set(class_escape_set());
      return;
    }
    if (c >= U'1' && c <= U'9') {
      std::size_t n = 0;
      // Takes every digit: with three groups, \10 is an error and not \1 followed by a 0.
      while (!eof() && peek() >= U'0' && peek() <= U'9') {
        n = n * 10 + (peek() - U'0');
        if (n > 100000) fail("invalid back reference");
        ++i_;
      }
      // Compared with the total for the whole pattern, so a reference may precede its group, as in
      // \2(a)(b).
      if (n > static_cast<std::size_t>(groups_)) fail(fmt::format("back reference \\{} to a missing group", n));
      emit_backreference(static_cast<int>(n));
      return;
    }
    if (c == U'k') {
      ++i_;
      if (peek() != U'<') fail("invalid named back reference");
      std::size_t end = p_.find(U'>', i_);
      if (end == std::u32string::npos) fail("invalid named back reference");
      std::u32string name = p_.substr(i_ + 1, end - i_ - 1);
      auto it = names_.find(name);
      if (it == names_.end()) fail("back reference to the unknown group \"" + utf8(name) + "\"");
      i_ = end + 1;
      emit_backreference(it->second);
      return;
    }
    emit_char(character_escape(false));
  }

  // ECMA-262 lets a back reference to a group that has not matched match the
  // empty text; in Boost it would fail, hence the conditional.
  void emit_backreference(int n) { out_ += fmt::format("(?:(?({0})\\g{{{0}}}))", n); }

  // At p_[i_]: one of d D w W s S p P.
  Ranges class_escape_set() {
    char32_t c = p_[i_++];
    switch (c) {
      case U'd':
        return kDigit;
      case U'D':
        return complement(kDigit);
      case U'w':
        return kWord;
      case U'W':
        return complement(kWord);
      case U's':
        return kSpace;
      case U'S':
        return complement(kSpace);
      default:
        break;
    }
    Ranges set = property_set();
    return c == U'P' ? complement(std::move(set)) : set;
  }

  // \p{Name} or \p{Name=Value}, by ICU's property tables.
  Ranges property_set() {
    if (peek() != U'{') fail("invalid Unicode property escape");
    std::size_t end = p_.find(U'}', i_);
    if (end == std::u32string::npos) fail("invalid Unicode property escape");
    std::u32string name = p_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;
    if (name.empty()) fail("invalid Unicode property escape");
    for (char32_t c : name) {
      // Keeps the name from closing the braces early or adding other set syntax to the text handed
      // to ICU.
      if (!is_ascii_alnum(c) && c != U'_' && c != U'=') fail("invalid Unicode property \"" + utf8(name) + "\"");
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + utf8(name) + "}]"), status);
    if (U_FAILURE(status)) fail("unknown Unicode property \"" + utf8(name) + "\"");
    Ranges out;
    for (int32_t k = 0; k < set.getRangeCount(); ++k) {
      out.emplace_back(static_cast<char32_t>(set.getRangeStart(k)), static_cast<char32_t>(set.getRangeEnd(k)));
    }
    return out;
  }

  // At p_[i_]: the character after '\' of a CharacterEscape (also inside a class).
  char32_t character_escape(bool in_class) {
    // The caller has made sure that there is a character here.
    char32_t c = p_[i_++];
    switch (c) {
      case U'f':
        return 0x0C;
      case U'n':
        return 0x0A;
      case U'r':
        return 0x0D;
      case U't':
        return 0x09;
      case U'v':
        return 0x0B;
      case U'b':
        // Backspace inside a class only; outside, term() has already taken \b as a boundary.
        if (in_class) return 0x08;
        break;
      case U'c': {
        char32_t letter = peek();
        if (!((letter >= U'A' && letter <= U'Z') || (letter >= U'a' && letter <= U'z'))) fail("invalid \\c escape");
        ++i_;
        // Both cases give the same control character: 'J' is 74 and 'j' is 106, and both leave 10,
        // the line feed.
        return letter % 32;
      }
      case U'0':
        // \0 is NUL only when no digit follows, so \012 is not read as octal.
        if (peek() >= U'0' && peek() <= U'9') fail("invalid octal escape");
        return 0;
      case U'x': {
        int h1 = util::hex::digit(peek()), h2 = util::hex::digit(peek(1));
        if (h1 < 0 || h2 < 0) fail("invalid \\x escape");
        i_ += 2;
        return static_cast<char32_t>(h1 * 16 + h2);
      }
      case U'u':
        return unicode_escape();
      default:
        break;
    }
    // Identity escapes: any punctuation or non-ASCII character stands for
    // itself; an unknown letter or digit escape is refused rather than read
    // the way some other dialect would.
    if (c < 0x80 && (is_ascii_alnum(c) || c == U'_')) fail(fmt::format("invalid escape \\{}", static_cast<char>(c)));
    return c;
  }

  // Exactly four digits are needed; the position moves past them.
  char32_t four_hex() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = util::hex::digit(peek());
      if (h < 0) fail("invalid \\u escape");
      v = v * 16 + static_cast<char32_t>(h);
      ++i_;
    }
    return v;
  }

  char32_t unicode_escape() {
    if (peek() == U'{') {
      ++i_;
      char32_t v = 0;
      std::size_t digits = 0;
      while (util::hex::digit(peek()) >= 0) {
        v = v * 16 + static_cast<char32_t>(util::hex::digit(peek()));
        // Tested at each digit, so leading zeros are unlimited and v cannot overflow.
        if (v > kMaxCodePoint) fail("\\u{...} beyond U+10FFFF");
        ++i_, ++digits;
      }
      if (digits == 0 || peek() != U'}') fail("invalid \\u{...} escape");
      ++i_;
      return v;
    }
    char32_t v = four_hex();
    if (v >= 0xD800 && v <= 0xDBFF && peek() == U'\\' && peek(1) == U'u') {
      std::size_t save = i_;
      i_ += 2;
      char32_t low = four_hex();
      if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      // The second escape was no low surrogate, so it is read again as a character of its own.
      i_ = save;
    }
    return v;
  }

  // The caller has checked for the end of the pattern and for ']', so the first read is in range.
  ClassAtom class_atom() {
    ClassAtom a;
    char32_t c = p_[i_++];
    if (c != U'\\') {
      a.code_point = c;
      return a;
    }
    if (eof()) fail("\\ at end of pattern");
    char32_t e = peek();
    if (e == U'd' || e == U'D' || e == U'w' || e == U'W' || e == U's' || e == U'S' || e == U'p' || e == U'P') {
      a.single = false;
      a.set = class_escape_set();
      return a;
    }
    // \- is accepted only inside a class under this rule and gives a hyphen that never acts as the
    // range sign when it comes as an atom.
    if (e == U'-') {
      ++i_;
      a.code_point = U'-';
      return a;
    }
    // There are no back references inside a class.
    if (e >= U'1' && e <= U'9') fail("invalid escape in character class");
    a.code_point = character_escape(true);
    return a;
  }

  static void add(Ranges& set, const ClassAtom& a) {
    if (a.single) {
      set.emplace_back(a.code_point, a.code_point);
    } else {
      set.insert(set.end(), a.set.begin(), a.set.end());
    }
  }

  void char_class() {
    ++i_;
    bool negated = false;
    if (peek() == U'^') {
      negated = true;
      ++i_;
    }
    Ranges set;
    while (true) {
      if (eof()) fail("missing ']'");
      // Also true right after the opening: [] is an empty set that matches nothing, and [^]
      // matches any character.
      if (peek() == U']') {
        ++i_;
        break;
      }
      ClassAtom first = class_atom();
      // A '-' just before ']' is plain, so [a-] holds 'a' and '-'.
      if (peek() == U'-' && i_ + 1 < p_.size() && p_[i_ + 1] != U']') {
        ++i_;
        ClassAtom last = class_atom();
        if (first.single && last.single) {
          if (first.code_point > last.code_point) fail("range out of order in character class");
          set.emplace_back(first.code_point, last.code_point);
        } else {
          // A class escape at either end makes the '-' a plain character.
          add(set, first);
          // For example, [\d-z] holds the digits, '-' and 'z'.
          set.emplace_back(U'-', U'-');
          add(set, last);
        }
      } else {
        add(set, first);
      }
    }
    emit_set(negated ? complement(std::move(set)) : std::move(set));
  }

  // Hexadecimal form, so that characters with a meaning in Boost syntax, such as '.', ']' or '^',
  // are always taken literally.
  static std::string escaped(char32_t c) { return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c)); }

  void emit_char(char32_t c) {
    // The character cannot occur in ASCII text, but something must still be written, or a
    // following quantifier would apply to the previous atom.
    if (ascii_ && c >= 0x80) {
      out_ += kNoAscii;
    } else if (c < 0x80 && (is_ascii_alnum(c) || c == U'_')) {
      out_ += static_cast<char>(c);
    } else {
      out_ += escaped(c);
    }
  }

  void emit_set(Ranges set) {
    // The ASCII cut below needs sorted ranges: it drops those that start at 0x80 or above from the
    // back, then shortens the last one left. \D becomes 0-0x2F and 0x3A-0x7F.
    normalize(set);
    if (ascii_) {
      while (!set.empty() && set.back().first >= 0x80) set.pop_back();
      if (!set.empty()) set.back().second = std::min<char32_t>(set.back().second, 0x7F);
      if (set.empty()) {
        out_ += kNoAscii;
        return;
      }
    }
    if (set.empty()) {
      // Boost has no empty brackets, so an empty set is written as the negation of every code
      // point.
      out_ += "[^\\x{0}-\\x{10FFFF}]";
      return;
    }
    out_ += '[';
    for (const auto& [lo, hi] : set) {
      out_ += escaped(lo);
      if (hi != lo) out_ += '-' + escaped(hi);
    }
    out_ += ']';
  }

  // Excludes all of ASCII and so matches nothing in the text this form is used on.
  static constexpr const char* kNoAscii = "[^\\x{0}-\\x{7F}]";

  std::u32string p_;
  bool ascii_;
  std::size_t i_ = 0;
  std::string out_;
  int groups_ = 0;
  int depth_ = 0;
  std::map<std::u32string, int> names_;
};

// Boost's message names the rewritten expression; keep only its reason.
std::string boost_reason(const std::exception& e) {
  std::string what = e.what();
  auto cut = what.find("  The error occurred");
  if (cut != std::string::npos) what.resize(cut);
  while (!what.empty() && (what.back() == ' ' || what.back() == '.')) what.pop_back();
  // Trailing blanks and full stops go because the caller puts the reason in parentheses.
  return what;
}

}  // namespace

// Both expressions come from the same pattern; ascii is empty when that form could not be built.
struct Regex::Impl {
  boost::u32regex regex;
  std::optional<boost::regex> ascii;  // for ASCII text
};

Regex::Regex(std::string source, std::string translated, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), translated_(std::move(translated)), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Regex::~Regex() = default;

// Throws std::invalid_argument both for patterns that break the ECMA-262 rules applied here and
// for those that Boost rejects after translation. The result is immutable and shared.
std::shared_ptr<const Regex> Regex::compile(std::string_view pattern) {
  std::u32string code_points;
  util::utf8::decode_all(pattern, code_points);
  std::string translated = Translator(code_points, false).run();
  auto impl = std::make_unique<Impl>();
  try {
    impl->regex = boost::make_u32regex(translated, boost::regex_constants::perl);
  } catch (const std::exception& e) {
    throw std::invalid_argument("not supported here (" + boost_reason(e) + ")");
  }
  try {
    // The second translation may consume the code points, as nothing reads them later.
    impl->ascii.emplace(Translator(std::move(code_points), true).run(), boost::regex_constants::perl);
  } catch (const std::exception&) {
    impl->ascii.reset();  // the full form serves all text
  }
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(translated), std::move(impl)));
}

// Finds a match anywhere in the text; only ^ and $ in the pattern tie it to the ends. What the
// groups captured is not passed on.
Regex::Match Regex::search(std::string_view text) const {
  // Per-thread buffers: a search never runs inside another on the same thread.
  thread_local std::u32string code_points;
  thread_local boost::match_results<const UChar32*> match;
  thread_local boost::match_results<std::string_view::const_iterator> ascii_match;
  // Empty text counts as ASCII. Bytes below 0x80 are code points by themselves, so this path needs
  // no decoding.
  if (impl_->ascii && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    try {
      return boost::regex_search(text.begin(), text.end(), ascii_match, *impl_->ascii) ? Match::yes : Match::no;
    } catch (const std::exception&) {
      // Kept apart from Match::no: the search was given up, so whether the text matches is
      // unknown.
      return Match::too_complex;
    }
  }
  util::utf8::decode_all(text, code_points);
  const auto* first = reinterpret_cast<const UChar32*>(code_points.data());
  try {
    return boost::u32regex_search(first, first + code_points.size(), match, impl_->regex) ? Match::yes : Match::no;
  } catch (const std::exception&) {
    // Boost refuses to go on with a match whose backtracking exceeds its bounds.
    return Match::too_complex;
  }
}

}  // namespace kw::schema::detail
