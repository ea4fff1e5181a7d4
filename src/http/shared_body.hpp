#pragma once
// Large answers with the same bytes share one buffer while any of them is
// held: twenty clients that are slow to read one list hold it once, not
// twenty times. Every answer is still built by its own request; only
// finished bytes that are equal, compared in full, are joined, so no answer
// can ever carry bytes its own request did not produce.
#include <cstddef>
#include <memory>
#include <string>

#include "http/response.hpp"

namespace kw::http {

// Smaller bodies are written as they are: sharing them would save little.
inline constexpr std::size_t kShareBodyFrom = 64 * 1024;

// `bytes` as a buffer shared with every other answer in flight that holds
// the same bytes: the one already held, or `bytes` itself, held from now on
// until its last answer lets go.
std::shared_ptr<const std::string> share_bytes(std::string bytes);

// `bytes` just built, as a buffer to answer with: from kShareBodyFrom bytes
// on, share_bytes of it. Whatever built such a body has just been freed, so
// the allocator is asked to hand its free pages back
// (runtime::memory::release_free_memory).
std::shared_ptr<const std::string> share_built(std::string bytes);

// Turns a text body of at least kShareBodyFrom bytes into a SharedBody of
// share_built.
void share_large_body(Response& res);

}  // namespace kw::http
