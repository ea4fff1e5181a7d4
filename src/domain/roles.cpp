/*
 * Turns a role as typed into comparable form: " Admin " gives "admin".
 */
#include "domain/roles.hpp"

#include "util/text.hpp"

namespace kw::domain::roles {

std::string normalize_role(std::string_view text) { return util::ascii_lower(util::trim_unicode(text)); }

}  // namespace kw::domain::roles
