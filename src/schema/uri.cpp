// URI resolution for "$id", "$ref" and "$dynamicRef".
#include <boost/url.hpp>

#include "schema/detail.hpp"
#include "util/hex.hpp"

namespace kw::schema::detail {

namespace {

// IRI to URI (RFC 3987, 3.1): characters that a URI cannot hold, such as
// non-ASCII letters in a JSON pointer fragment, are percent-encoded.
std::string to_uri(std::string_view iri) {
  std::string out;
  out.reserve(iri.size());
  for (char ch : iri) {
    auto b = static_cast<unsigned char>(ch);
    // "%" and "#" pass through, so escapes already present are not encoded twice and a fragment
    // stays a fragment. A space (0x20) becomes %20, and a non-ASCII letter gets one escape per
    // UTF-8 byte.
    bool encode = b >= 0x7F || b <= 0x20 || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos;
    if (encode) {
      out += '%';
      util::hex::append(out, b, true);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. In "%41" the digits give 4 * 16 + 1
    // = 65, which is "A".
    if (s[i] == '%' && i + 2 < s.size() && util::hex::digit(s[i + 1]) >= 0 && util::hex::digit(s[i + 2]) >= 0) {
      out += static_cast<char>(util::hex::digit(s[i + 1]) * 16 + util::hex::digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Only `ref` is percent-encoded first; `base` must already parse as a URI with a scheme, or the
// result is empty.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return std::nullopt;
  std::string encoded = to_uri(ref);
  auto r = boost::urls::parse_uri_reference(encoded);
  if (!r) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *r, dest)) return std::nullopt;
  dest.normalize();
  return std::string(dest.buffer());
}

std::optional<std::string> normalize_absolute_uri(std::string_view uri) {
  std::string encoded = to_uri(uri);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (u.has_fragment()) {
    // A bare "#" is dropped below, while a fragment with content is refused.
    if (!u.encoded_fragment().empty()) return std::nullopt;
    u.remove_fragment();
  }
  u.normalize();
  return std::string(u.buffer());
}

std::pair<std::string, std::string> split_fragment(std::string_view uri) {
  auto hash = uri.find('#');
  // No "#" and a trailing bare "#" give the same result, an empty fragment.
  if (hash == std::string_view::npos) return {std::string(uri), std::string()};
  return {std::string(uri.substr(0, hash)), percent_decode(uri.substr(hash + 1))};
}

}  // namespace kw::schema::detail
