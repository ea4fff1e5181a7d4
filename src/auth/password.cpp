/*
 * Hashes and checks passwords with Argon2 and reads and writes the PHC strings they are stored as.
 * The awaitable functions first take a slot of the process-wide HashGate, then run the work on the
 * hashing pool, and give the slot back when their frame ends. Both hashing and verifying end in
 * argon2_raw, whose memory comes from the process-wide BlockCache. A thread of that cache returns
 * blocks to the system when they have lain idle for a while.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <openssl/rand.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::auth::password {

namespace asio = boost::asio;
using service::AuthError;

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64: 'A' gives 0, 'a' 26, '0' 52. -1 marks a character outside the alphabet.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_lower_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The characters PHC allows in parameter values and salts.
bool is_value_char(char c) { return b64_value(c) >= 0 || c == '.' || c == '-'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}

// A PHC decimal: digits only, no sign, no leading zero, fits 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  // A 32-bit number has at most 10 digits, and ten digits cannot overflow the 64-bit sum, so one
  // range check at the end is enough.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

[[noreturn]] void malformed(std::string_view why) {
  throw PhcError("invalid PHC string: " + std::string(why));
}

// Argon2's allocation callbacks carry no context: the blocks come from the
// process-wide cache.
int take_blocks(std::uint8_t** memory, std::size_t bytes) {
  *memory = block_cache().take(bytes);
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void give_blocks(std::uint8_t* memory, std::size_t bytes) { block_cache().give(memory, bytes); }

// Blocks are mapped directly, so unmapping one gives its memory back to the system at once.
std::uint8_t* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void unmap_block(std::uint8_t* block, std::size_t bytes) { ::munmap(block, bytes); }

// 4 cores give 4 slots, 64 give 8. The gate and the cache both use this number, so the cache can
// keep one block for each hash allowed to run.
unsigned hash_slots() { return static_cast<unsigned>(std::clamp<std::size_t>(runtime::usable_cores(), 1, 8)); }

int argon2_raw(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
               std::string_view password, const unsigned char* salt, std::size_t salt_len, unsigned char* out,
               std::size_t out_len) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  // The library takes these as writable but only reads them (no clearing flags are set).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt_len);
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = version;
  ctx.allocate_cbk = take_blocks;
  ctx.free_cbk = give_blocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Checked on the full size, because pwdlen above holds just 32 bits and would have cut a longer
  // length short.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  return argon2_ctx(&ctx, type);
}

// Recomputes Argon2 with what the stored string says; anything Argon2 refuses is a mismatch.
bool verify_parsed(std::string_view password, const PhcString& phc) {
  argon2_type type;
  if (phc.algorithm == "argon2id") {
    type = Argon2_id;
  } else if (phc.algorithm == "argon2i") {
    type = Argon2_i;
  } else if (phc.algorithm == "argon2d") {
    type = Argon2_d;
  } else {
    return false;
  }
  // Strings written before version 1.3 carry no version field.
  const std::uint32_t version = phc.version.value_or(ARGON2_VERSION_10);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;

  // All three costs must be present and no other name is accepted; parse_phc has already refused
  // duplicates.
  std::optional<std::uint32_t> m, t, p;
  for (const auto& [name, value] : phc.params) {
    std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
    if (slot == nullptr) return false;
    *slot = parse_decimal(value);
    if (!*slot) return false;
  }
  if (!m || !t || !p || !phc.salt || !phc.hash) return false;
  // parse_phc also lets '.' and '-' through in a salt. Those are not Base64 here, so such a string
  // is a mismatch and not an error.
  auto salt = decode_b64(*phc.salt);
  if (!salt) return false;

  // The output is as long as the stored hash, so hashes of another length than kHashBytes can be
  // checked too.
  std::vector<unsigned char> out(phc.hash->size());
  int rc = argon2_raw(type, version, *t, *m, *p, password, salt->data(), salt->size(), out.data(), out.size());
  if (rc != ARGON2_OK) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(out.data(), phc.hash->data(), out.size()) == 0;
}

// Bytes that are not valid UTF-8 do not count as blank; they go on to parse_stored, which throws.
bool is_blank(std::string_view stored) {
  return util::utf8::is_valid(stored) && util::trim_unicode(stored).empty();
}

PhcString parse_stored(std::string_view stored) {
  try {
    return parse_phc(stored);
  } catch (const PhcError& e) {
    throw AuthError::internal(e.message());
  }
}

// Holds one slot of the gate for the life of a hash.
class GateHold {
 public:
  // Takes over a slot already acquired, since a constructor cannot co_await. Create it directly
  // after acquire(): without it the slot is not given back.
  explicit GateHold(HashGate& gate) : gate_(gate) {}
  ~GateHold() { gate_.release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  HashGate& gate_;
};

// Wraps a waiting coroutine's handler so that waking it posts it to its own
// executor, never running it inside the releasing caller's stack.
template <class Handler>
std::function<void()> waker(Handler handler) {
  // std::function needs a copyable callable and the handler may be move-only, hence the
  // shared_ptr. The handler is moved from when it runs, so a waker may be called once.
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared] {
    auto ex = asio::get_associated_executor(*shared);
    asio::post(ex, [shared] { std::move(*shared)(); });
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// PHC strings

std::string encode_b64(const unsigned char* data, std::size_t n) {
  std::string out;
  // The length without padding: 16 bytes give 66 / 3 = 22 characters, 32 bytes give 130 / 3 = 43.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over becomes 2 characters and two become 3, with zero bits filling the last one.
  // No '=' is written.
  if (n - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<unsigned char>> decode_b64(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // "TQ" is 19 and 16: 19 * 64 + 16 = 1232, shifted right by 4 gives the byte 77, and the 4 bits
    // left are 0. "TR" would leave 1 there and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // stray low bits: not the canonical form
  return out;
}

// Splits at each '$' and then walks the fields in order. Version, parameters, salt and hash may
// each be absent and are told apart by form and position. A trailing '$' leaves an empty field,
// which is refused as a salt or hash or as one field too many.
PhcString parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') malformed("missing leading '$'");
  std::vector<std::string_view> fields;
  for (std::string_view rest = text.substr(1);;) {
    auto cut = rest.find('$');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  PhcString out;
  std::size_t i = 0;
  if (fields[i].empty() || fields[i].size() > 32 || !all_of(fields[i], is_lower_id_char))
    malformed("invalid algorithm identifier");
  out.algorithm = std::string(fields[i++]);

  if (i < fields.size() && fields[i].starts_with("v=")) {
    out.version = parse_decimal(fields[i].substr(2));
    if (!out.version) malformed("invalid version");
    ++i;
  }

  // A salt cannot contain '=', so a field with one here must be the parameter list.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    while (true) {
      auto comma = list.find(',');
      // On the last pair comma is npos, and substr takes the rest of the list.
      std::string_view pair = list.substr(0, comma);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) malformed("invalid parameter");
      std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of(name, is_lower_id_char) || value.empty() ||
          !all_of(value, is_value_char))
        malformed("invalid parameter");
      for (const auto& seen : out.params) {
        if (seen.first == name) malformed("duplicate parameter");
      }
      out.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_value_char)) malformed("invalid salt");
    out.salt = std::string(fields[i++]);
  }

  if (i < fields.size()) {
    auto hash = fields[i].empty() ? std::nullopt : decode_b64(fields[i]);
    if (!hash) malformed("invalid hash");
    out.hash = std::move(*hash);
    ++i;
  }

  if (i < fields.size()) malformed("too many fields");
  return out;
}

// ---------------------------------------------------------------------------
// Hashing and verifying

std::string hash_password_blocking(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  // A fresh salt for each call, so the same password gives a different string each time.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw AuthError::internal("random source failed");
  std::array<unsigned char, kHashBytes> out{};
  int rc = argon2_raw(Argon2_id, ARGON2_VERSION_13, kPasses, kMemoryKib, kLanes, password, salt.data(), salt.size(),
                      out.data(), out.size());
  if (rc != ARGON2_OK) throw AuthError::internal(argon2_error_message(rc));
  // Must stay in the order parse_phc reads and with the names m, t and p that verify_parsed looks
  // for.
  return "$argon2id$v=19$m=" + std::to_string(kMemoryKib) + ",t=" + std::to_string(kPasses) +
         ",p=" + std::to_string(kLanes) + "$" + encode_b64(salt.data(), salt.size()) + "$" +
         encode_b64(out.data(), out.size());
}

Task<std::string> hash_password(std::string password) {
  // Waiting here suspends the coroutine and occupies no thread of the hashing pool.
  co_await hash_gate().acquire();
  GateHold hold(hash_gate());
  // The reference stays valid because password lives in this frame, which is suspended until the
  // work is done.
  auto work = [&password] { return hash_password_blocking(password); };
  co_return co_await runtime::blocking::run(std::move(work), runtime::blocking::Pool::hashing);
}

// A blank stored value is false, a malformed one throws AuthError, and a well-formed one that
// Argon2 refuses is false.
Task<bool> verify_password(std::string password, std::string stored) {
  // The cheap answers come without waiting for a slot.
  if (is_blank(stored)) co_return false;
  PhcString phc = parse_stored(stored);
  co_await hash_gate().acquire();
  GateHold hold(hash_gate());
  auto work = [&password, &phc] { return verify_parsed(password, phc); };
  co_return co_await runtime::blocking::run(std::move(work), runtime::blocking::Pool::hashing);
}

// Costs the same wait and the same Argon2 run as hash_password, but drops the result. Errors still
// reach the caller.
Task<void> spend_hash_work(std::string password) {
  co_await hash_gate().acquire();
  GateHold hold(hash_gate());
  auto work = [&password] { hash_password_blocking(password); };
  co_await runtime::blocking::run(std::move(work), runtime::blocking::Pool::hashing);
}

// ---------------------------------------------------------------------------
// The gate

struct HashGate::State {
  std::mutex mutex;
  // While this is above zero, waiters is empty: acquire() queues at zero, and release() raises the
  // count when nobody waits.
  unsigned free = 0;
  std::deque<std::function<void()>> waiters;
};

HashGate::HashGate(unsigned slots) : state_(std::make_unique<State>()) { state_->free = slots; }
HashGate::~HashGate() = default;

Task<void> HashGate::acquire() {
  State* s = state_.get();
  auto initiation = [s](auto handler) {
    auto wake = waker(std::move(handler));
    std::unique_lock lock(s->mutex);
    if (s->free > 0) {
      --s->free;
      lock.unlock();
      // The waker is used even when a slot is free, because Asio does not allow a handler to run
      // inside the initiating call.
      wake();
      return;
    }
    s->waiters.push_back(std::move(wake));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

// Wakes waiters in the order they came. free stays unchanged on a hand-over, so a newcomer cannot
// take the slot in between.
void HashGate::release() {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty()) {
    ++state_->free;
    return;
  }
  auto next = std::move(state_->waiters.front());  // the slot passes straight to the next waiter
  state_->waiters.pop_front();
  lock.unlock();
  next();
}

HashGate& hash_gate() {
  // Never destroyed: a waiter may still sit in it while the process ends.
  static HashGate* gate = new HashGate(hash_slots());
  return *gate;
}

// ---------------------------------------------------------------------------
// Argon2's blocks

BlockCache::BlockCache(std::size_t bytes, std::size_t keep, std::chrono::milliseconds quiet)
    : bytes_(bytes), keep_(keep), quiet_(quiet), releaser_([this](std::stop_token stop) {
        // The thread starts during construction, so the members it uses have to be initialized
        // before releaser_.
        release_quiet_blocks(std::move(stop));
      }) {}

BlockCache::~BlockCache() {
  // The stop request also ends the thread's waits. After the join nobody else touches idle_, so it
  // is read without the lock.
  releaser_.request_stop();
  releaser_.join();
  for (const Idle& i : idle_) unmap_block(i.block, bytes_);
}

std::uint8_t* BlockCache::take(std::size_t bytes) {
  if (bytes == bytes_) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The newest block is reused first, so surplus ones age at the front until the releaser
      // frees them.
      std::uint8_t* block = idle_.back().block;
      idle_.pop_back();
      return block;
    }
  }
  // Reached when no idle block fits, or for another size, as when a stored string names a
  // different memory cost. Mapping runs without the lock.
  return map_block(bytes);
}

void BlockCache::give(std::uint8_t* block, std::size_t bytes) {
  if (bytes == bytes_) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back({block, Clock::now()});
      // The releaser waits for a notice just while the list is empty; otherwise it sleeps until
      // the oldest block is due, which a newer block does not change.
      if (idle_.size() == 1) changed_.notify_one();
      return;
    }
  }
  unmap_block(block, bytes);
}

std::size_t BlockCache::kept() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BlockCache::release_quiet_blocks(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      changed_.wait(lock, stop, [this] { return !idle_.empty(); });
      continue;
    }
    // Blocks are added at the back, so the front one is the oldest. With a quiet time of 1 s,
    // blocks given back at 0 s and 0.4 s and not taken again fall due at 1 s and 1.4 s.
    const auto due = idle_.front().since + quiet_;
    if (Clock::now() < due) {
      // The predicate stays false, so this sleeps until the due time or a stop. The loop then
      // looks at the front again, as take() may have removed that block.
      changed_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // Taken off the list before unlocking, so take() cannot hand it out while it is being
    // unmapped.
    std::uint8_t* block = idle_.front().block;
    idle_.erase(idle_.begin());
    lock.unlock();
    unmap_block(block, bytes_);
    lock.lock();
  }
}

BlockCache& block_cache() {
  // Never destroyed, like the gate: a hash may still run while the process ends.
  static BlockCache* cache =
      new BlockCache(std::size_t{kMemoryKib} * 1024, hash_slots(), std::chrono::seconds(1));
  return *cache;
}

}  // namespace kw::auth::password
