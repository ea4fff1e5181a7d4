/*
 * Implements the public face of the schema library: storing documents by URI, turning a schema
 * into a Validator and running it against instances. Compilation and evaluation themselves happen
 * in detail, and Validator only holds the shared result. Both validation calls run the same
 * evaluation, one collecting a Violation and the other passing null for a bare verdict.
 */
#include "schema/schema.hpp"

#include "schema/detail.hpp"

namespace kw::schema {

namespace {
std::string shown(const std::string& location) { return location.empty() ? "/" : location; }
}  // namespace

// The base is initialised before the members, so the message reads both strings before they are
// moved from.
CompileError::CompileError(std::string location, std::string problem)
    : Error(shown(location) + ": " + problem), location_(std::move(location)), problem_(std::move(problem)) {}

void Registry::add(std::string_view uri, Json document) {
  auto normalized = detail::normalize_absolute_uri(uri);
  if (!normalized) {
    throw CompileError(std::string(uri), "a registered document needs an absolute URI without a fragment");
  }
  documents_[*normalized] = std::make_shared<const Json>(std::move(document));
}

std::shared_ptr<const Json> Registry::find(std::string_view uri) const {
  // Keys are stored normalized, so a URI already in that form is found without parsing it.
  if (auto it = documents_.find(uri); it != documents_.end()) return it->second;
  auto normalized = detail::normalize_absolute_uri(uri);
  if (!normalized) return nullptr;
  auto it = documents_.find(*normalized);
  return it == documents_.end() ? nullptr : it->second;
}

std::string Violation::text() const { return shown(instance_location) + ": " + message; }

Validator Validator::compile(const Json& schema, const Registry* registry) { return compile(Json(schema), registry); }

Validator Validator::compile(Json&& schema, const Registry* registry) {
  return Validator(detail::compile_schema(std::make_shared<const Json>(std::move(schema)), registry));
}

std::optional<Violation> Validator::validate(const Json& instance) const {
  Violation violation;
  if (detail::evaluate(*compiled_, instance, &violation)) return std::nullopt;
  return violation;
}

bool Validator::is_valid(const Json& instance) const { return detail::evaluate(*compiled_, instance, nullptr); }

}  // namespace kw::schema
