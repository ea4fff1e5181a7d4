#pragma once
// Staff password hashing: Argon2id in PHC string form. Each hash or check
// takes 19 MiB and two passes, so it runs on threads of its own behind a gate
// that bounds how many run at once; request threads only wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw::auth::password {

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" for newly made hashes.
inline constexpr std::uint32_t kMemoryKib = 19456;
inline constexpr std::uint32_t kPasses = 2;
inline constexpr std::uint32_t kLanes = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

// A parsed PHC string: $<id>[$v=<version>][$<name>=<value>,...][$<salt>[$<hash>]]
struct PhcString {
  std::string algorithm;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in written order
  std::optional<std::string> salt;                          // as written (B64 text)
  std::optional<std::vector<unsigned char>> hash;           // decoded
};

class PhcError : public util::Error {
 public:
  using util::Error::Error;
};

// Throws PhcError for text that is not a well-formed PHC string. A well-formed
// string of another algorithm parses; the verifier then refuses it.
PhcString parse_phc(std::string_view text);

// Unpadded standard Base64, as PHC strings use it. decode_b64 refuses
// non-canonical text (stray trailing bits, impossible lengths, other characters).
std::string encode_b64(const unsigned char* data, std::size_t n);
std::optional<std::vector<unsigned char>> decode_b64(std::string_view text);

// The synchronous hashing (blocking pool, tools, tests). Throws
// AuthError::Internal on a hasher failure.
std::string hash_password_blocking(std::string_view password);

// Hashing and verifying on the blocking pool behind the gate. Verifying
// throws AuthError::Internal on a stored value that is not a PHC string; an
// empty or blank stored value, another algorithm or parameters Argon2
// refuses give false.
Task<std::string> hash_password(std::string password);
Task<bool> verify_password(std::string password, std::string stored);
// One hash's worth of work with the standard parameters, result dropped: a
// sign-in for an unknown name costs as much as one for a known name.
Task<void> spend_hash_work(std::string password);

// Bounds concurrent hashes; a waiter is resumed on its own executor when a
// slot frees up. Acquire, then release exactly once.
class HashGate {
 public:
  explicit HashGate(unsigned slots);
  ~HashGate();
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  Task<void> acquire();
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide gate: as many slots as cores, at most 8 (8 x 19 MiB).
HashGate& hash_gate();

// Argon2's memory of one size, kept between hashes: a fresh mapping costs a
// page fault for each of its pages, about a third of a hash. A block taken
// is the one given back last; at most `keep` blocks wait, and one left unused
// for `quiet` goes back to the system, so an idle process holds none. Blocks
// of another size are mapped for the one hash. Argon2 wipes a block before
// it gives it back.
class BlockCache {
 public:
  BlockCache(std::size_t bytes, std::size_t keep, std::chrono::milliseconds quiet);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Null when the system has no memory for a new block.
  std::uint8_t* take(std::size_t bytes);
  void give(std::uint8_t* block, std::size_t bytes);
  // Blocks waiting to be taken again.
  std::size_t kept() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::uint8_t* block;
    Clock::time_point since;
  };
  void release_quiet_blocks(std::stop_token stop);

  const std::size_t bytes_;
  const std::size_t keep_;
  const std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Idle> idle_;  // oldest first
  std::jthread releaser_;   // last: it starts once the rest is in place
};

// The blocks of the standard parameters: as many kept as hashes may run at
// once, each for a quiet second.
BlockCache& block_cache();

}  // namespace kw::auth::password
