#pragma once
// Checking, digesting and signing a progress export. Pure apart from the
// clock, read only when signing; nothing is stored or logged, the secret
// least of all.
#include <optional>
#include <string>

#include "domain/progress.hpp"
#include "util/error.hpp"

namespace kw::domain::progress_submit {

// A rule the payload breaks; the text is the message the client gets.
class ProgressError : public util::Error {
 public:
  using util::Error::Error;
};

// The canonical text the digest is taken over.
std::string canonical_text(const progress::ProgressPayload& payload);

// Checks in order (schema version, anonymous id, list sizes, exported_at,
// then every slug), then digests and, with a non-empty secret, signs.
// Throws ProgressError.
progress::SignedProgress submit(progress::ProgressPayload payload, const std::optional<std::string>& secret);

}  // namespace kw::domain::progress_submit
