/*
 * Checks password hashing from the stored text down to the memory it works in. Strings in PHC form
 * are parsed and their base64 decoded, hashes are made and verified with Argon2, and the results
 * are compared with hashes written by libargon2 directly. Verifying is asynchronous, so most tests
 * go through run_sync, which drives a coroutine to its end and hands back its result or exception.
 * The later tests take the parts beneath on their own: the gate that limits how many may work at
 * once, and the cache that keeps memory blocks between hashes.
 */
#include <gtest/gtest.h>

#include <argon2.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/password.hpp"
#include "runtime/blocking.hpp"

namespace kw::test {
using namespace kw::auth;
using namespace kw::auth::password;
namespace {

namespace asio = boost::asio;
using service::AuthError;
using runtime::blocking::run_sync;

// The server's verifier, on the pool behind the gate.
bool verifies(std::string_view password, std::string_view stored) {
  // The coroutine gets strings of its own rather than views into the caller's data.
  return run_sync(verify_password(std::string(password), std::string(stored)));
}

// An encoded hash as libargon2 itself writes it, with parameters of our choosing.
std::string foreign_argon2(argon2_type type, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                           std::string_view password) {
  const std::string salt = "saltsaltsalt";
  // Filled with zero bytes, so the end of the text can be found afterwards and the rest cut off.
  std::string encoded(256, '\0');
  // No raw output is requested (nullptr), only the encoded text. The hash is 24 bytes long, unlike
  // the 32 of the server's own, so verifying has to take the length from the stored string.
  int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, 24,
                       encoded.data(), encoded.size(), type, ARGON2_VERSION_13);
  // EXPECT rather than ASSERT, as GoogleTest's ASSERT macros need a function returning void.
  EXPECT_EQ(rc, ARGON2_OK);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

TEST(Phc, ParsesWellFormedStringsOfAnyAlgorithm) {
  // The last field decodes to "hash", and the parser returns it as bytes. The salt stays as its
  // base64 text, and parameters stay as text in their written order.
  PhcString full = parse_phc("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA");
  EXPECT_EQ(full.algorithm, "argon2id");
  EXPECT_EQ(full.version, 19u);
  EXPECT_EQ(full.params, (std::vector<std::pair<std::string, std::string>>{{"m", "19456"}, {"t", "2"}, {"p", "1"}}));
  EXPECT_EQ(full.salt, "c2FsdHNhbHQ");
  EXPECT_EQ(full.hash, (std::vector<unsigned char>{'h', 'a', 's', 'h'}));

  // Parsing looks at form only: version, parameters, salt and hash may be left out from the
  // string, and unknown algorithms pass. Whether a string can be verified is decided later.
  const char* well_formed[] = {
      "$argon2id",
      "$argon2i$m=4096,t=3,p=1$c2FsdHNhbHQ",
      "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
      "$pbkdf2-sha256$i=29000$N2ZPTiFEaEp.cE1Ha0Zp$rKJpCf6wX4Ekd0iyyLY7dPVrTN3tcCW0ydJ4jr3/WyQ",
      "$argon2d$v=16$m=8,t=1,p=1$YWJjZGVmZ2g$AAAAAA",
  };
  for (const char* s : well_formed) EXPECT_NO_THROW(parse_phc(s)) << s;
}

TEST(Phc, RefusesMalformedStrings) {
  const char* malformed[] = {
      "",
      "plainword",
      "argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",  // no leading "$"
      "$",
      "$Argon2id$v=19",                                   // upper-case identifier
      "$argon2id$v=x$m=1,t=1,p=1$c2FsdA$aGFzaA",
      "$argon2id$v=019$m=1,t=1,p=1$c2FsdA$aGFzaA",
      "$argon2id$v=19$m=1,m=2$c2FsdA$aGFzaA",             // repeated parameter
      "$argon2id$v=19$m=,t=2$c2FsdA$aGFzaA",
      "$argon2id$v=19$m=1,,t=2$c2FsdA$aGFzaA",
      "$argon2id$v=19$m=1$c2F:dA$aGFzaA",                 // character outside the salt alphabet
      "$argon2id$v=19$m=1$c2FsdA$aGFzaA!",
      "$argon2id$v=19$m=1$c2FsdA$aGFzaB",                 // non-canonical trailing bits
      "$argon2id$v=19$m=1$c2FsdA$aGFzaA==",               // padding
      "$argon2id$v=19$m=1$c2FsdA$aGFzaA$extra",
      "$argon2id$v=19$m=1$c2FsdA$",
      "$argon2id$$c2FsdA$aGFzaA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA\n",
      "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",  // bcrypt is not PHC
  };
  for (const char* s : malformed) {
    EXPECT_THROW(parse_phc(s), PhcError) << s;
    try {
      verifies("pw", s);
      // A blank stored value is the one entry that verifying answers with false instead of an
      // exception, so only the empty string may get here.
      if (std::string_view(s).empty()) continue;
      ADD_FAILURE() << "verify accepted " << s;
    } catch (const AuthError& e) {
      // A malformed stored string is reported as an internal error, not as a wrong password,
      // because the user did nothing wrong.
      EXPECT_EQ(e.kind(), AuthError::Kind::Internal) << s;
      EXPECT_TRUE(e.message().starts_with("invalid PHC string: ")) << e.message();
    }
  }
}

TEST(Phc, Base64IsUnpaddedStandardAndCanonical) {
  const std::string bytes = "\x00\x01\xfe\xff any length";
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string text = encode_b64(data, n);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes.substr(0, n));
  }
  // The bits 11111011 11111111 split into 62, 63 and, padded with zeros, 60, which are "+", "/"
  // and "8".
  EXPECT_EQ(encode_b64(reinterpret_cast<const unsigned char*>("\xfb\xff"), 2), "+/8");
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(decode_b64("A"));
  // "QR" would give the byte for "A" with a set bit left over; only "QQ", whose spare bits are
  // zero, is accepted.
  EXPECT_FALSE(decode_b64("QR"));
  // These two characters belong to the URL-safe alphabet, not the standard one.
  EXPECT_FALSE(decode_b64("-_"));
}

TEST(Password, HashesAreFreshArgon2idStringsThatVerify) {
  std::string a = hash_password_blocking("Geheim 123");
  std::string b = hash_password_blocking("Geheim 123");
  // The same password gives different strings because every hash has its own random salt.
  EXPECT_NE(a, b);
  for (const auto& h : {a, b}) {
    // 31 characters up to and including the "$" before the salt, 22 for a 16-byte salt, one "$",
    // and 43 for a 32-byte hash: 97.
    EXPECT_EQ(h.size(), 97u);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << h;
    PhcString phc = parse_phc(h);
    // The salt is still text after parsing and needs decoding here, unlike the hash.
    EXPECT_EQ(decode_b64(*phc.salt)->size(), 16u);
    EXPECT_EQ(phc.hash->size(), 32u);
    EXPECT_TRUE(verifies("Geheim 123", h));
    EXPECT_FALSE(verifies(" Geheim 123", h));
    EXPECT_FALSE(verifies("geheim 123", h));
  }
  // Other passwords get their own hashes; the empty one is a password too.
  EXPECT_TRUE(verifies("", hash_password_blocking("")));
}

TEST(Password, VerifiesWithTheParametersOfTheStoredString) {
  // Passes, memory and lanes differ from the server's 2, 19456 and 1, and the second hash is of
  // another Argon2 variant. They match only if the values in the string are used.
  std::string id = foreign_argon2(Argon2_id, 1, 1024, 2, "pw");
  std::string i = foreign_argon2(Argon2_i, 3, 256, 1, "pw");
  for (const auto& h : {id, i}) {
    EXPECT_TRUE(verifies("pw", h)) << h;
    EXPECT_FALSE(verifies("pw2", h)) << h;
  }
  // Without a version field the string is of Argon2 1.0.
  std::string v10(64, '\0');
  ASSERT_EQ(argon2_hash(1, 64, 1, "pw", 2, "saltsalt", 8, nullptr, 16, v10.data(), v10.size(), Argon2_id,
                        ARGON2_VERSION_10),
            ARGON2_OK);
  v10.resize(v10.find('\0'));
  std::string unversioned = v10;
  // Cuts out the five characters "$v=16", where 16 is the number of version 1.0. The version goes
  // into the hash, so assuming 19 for the missing field would make the right password fail.
  unversioned.erase(unversioned.find("$v=16"), 5);
  EXPECT_TRUE(verifies("pw", unversioned)) << unversioned;
}

TEST(Password, RefusedOrBlankStoredValuesNeverMatch) {
  std::string good = foreign_argon2(Argon2_id, 1, 64, 1, "pw");
  // Changes one part of a copy of the good string. `from` must occur in it, since replace throws
  // when find reports no match.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Unlike the malformed strings above, these yield false without an exception: they are blank, or
  // well-formed but not usable. m=1, for example, is below Argon2's minimum of 8 per lane, and
  // m=064 has a leading zero.
  const std::string refused[] = {
      "",
      "   ",
      "\t\n",
      "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
      "$argon2id",
      replaced("$v=19", "$v=20"),
      replaced("m=64", "m=1"),
      replaced("m=64", "m=64,x=1"),
      replaced("m=64", "m=064"),
      replaced(",p=1", ""),
      good.substr(0, good.rfind('$')),  // no hash part
  };
  for (const auto& s : refused) EXPECT_FALSE(verifies("pw", s)) << s;
  // An empty password does not match an empty stored value, so an account without a hash cannot be
  // entered that way.
  EXPECT_FALSE(verifies("", ""));
}

TEST(Password, AsyncFormsRunOnThePoolBehindTheGate) {
  // Awaits the calls one after another in a single coroutine and returns the outcomes, which are
  // compared outside it.
  auto results = run_sync([]() -> Task<std::vector<bool>> {
    std::string stored = co_await hash_password("pw");
    std::vector<bool> out;
    out.push_back(co_await verify_password("pw", stored));
    out.push_back(co_await verify_password("nope", stored));
    out.push_back(co_await verify_password("pw", "  "));
    // Gives no result; the test only needs it to complete.
    co_await spend_hash_work("anything");
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_THROW(run_sync(verify_password("pw", "plainword")), AuthError);
}

TEST(HashGate, WaiterResumesOnlyWhenASlotIsReleased) {
  run_sync([]() -> Task<void> {
    // With a single slot, the second acquire below has to wait until the first is released.
    HashGate gate(1);
    co_await gate.acquire();
    bool second_in = false;
    auto ex = co_await asio::this_coro::executor;
    // Takes the gate and the flag by reference, so both must outlive the waiter. They are locals
    // of the outer coroutine, which polls until the flag is set.
    auto waiter = [](HashGate& g, bool& flag) -> Task<void> {
      co_await g.acquire();
      flag = true;
      g.release();
    };
    asio::co_spawn(ex, waiter(gate, second_in), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Posting to the executor gives the waiter turns to run. Without them the flag would be false
    // merely because the waiter had not started.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(second_in);
    gate.release();
    // Ends as soon as the flag is set; the bound keeps a waiter that does not wake from hanging
    // the test.
    for (int i = 0; i < 20 && !second_in; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(second_in);
    // The slot came back: acquiring again does not wait.
    co_await gate.acquire();
    gate.release();
  }());
}

// Whether the page at `p` is still mapped (mincore refuses unmapped ranges).
bool mapped(const void* p) {
  unsigned char resident = 0;
  // errno is read only after mincore failed, and just ENOMEM means unmapped. `p` must lie on a
  // page boundary, because otherwise mincore fails with EINVAL and the page would count as mapped.
  return ::mincore(const_cast<void*>(p), 4096, &resident) == 0 || errno != ENOMEM;
}

// Waits until the cache holds `n` blocks; false after `limit`.
bool kept_becomes(const BlockCache& cache, std::size_t n, std::chrono::milliseconds limit) {
  // A steady clock keeps changes to the system time out of the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (cache.kept() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BlockCache, ReusesTheLastBlockGivenBackAndKeepsNoMoreThanItsLimit) {
  constexpr std::size_t kBytes = 64 * 1024;
  // Keeps at most two blocks. The quiet time of an hour is far longer than the test, so no block
  // leaves the cache by age while it is being counted.
  BlockCache cache(kBytes, 2, std::chrono::hours(1));
  std::uint8_t* a = cache.take(kBytes);
  std::uint8_t* b = cache.take(kBytes);
  std::uint8_t* c = cache.take(kBytes);
  ASSERT_TRUE(a && b && c);
  cache.give(a, kBytes);
  cache.give(b, kBytes);
  cache.give(c, kBytes);  // over the limit: unmapped at once
  EXPECT_EQ(cache.kept(), 2u);
  EXPECT_FALSE(mapped(c));
  // Last in, first out: b was given back after a and comes out first. c was over the limit and is
  // not among them.
  EXPECT_EQ(cache.take(kBytes), b);
  EXPECT_EQ(cache.take(kBytes), a);
  EXPECT_EQ(cache.kept(), 0u);

  // Another size is mapped for its use alone.
  std::uint8_t* other = cache.take(kBytes * 2);
  ASSERT_NE(other, nullptr);
  // The size passed to give must be the one used for take; here it tells the cache that this block
  // is not one to keep.
  cache.give(other, kBytes * 2);
  EXPECT_EQ(cache.kept(), 0u);
  EXPECT_FALSE(mapped(other));
  // Gives back the two blocks taken again above, so the test holds none at its end.
  cache.give(a, kBytes);
  cache.give(b, kBytes);
}

TEST(BlockCache, ABlockUnusedForTheQuietTimeGoesBackToTheSystem) {
  constexpr std::size_t kBytes = 64 * 1024;
  BlockCache cache(kBytes, 4, std::chrono::milliseconds(50));
  std::uint8_t* idle = cache.take(kBytes);
  std::uint8_t* busy = cache.take(kBytes);
  cache.give(idle, kBytes);
  EXPECT_TRUE(mapped(idle));
  // kept() counts only blocks lying in the cache, so it reaches 0 while `busy` is still out. Ten
  // seconds is only an upper bound; the wait ends as soon as the count fits.
  ASSERT_TRUE(kept_becomes(cache, 0, std::chrono::seconds(10)));
  EXPECT_FALSE(mapped(idle));
  EXPECT_TRUE(mapped(busy));  // a block in use is never taken away
  // Writing would crash the test if the page had been unmapped.
  busy[0] = 1;
  cache.give(busy, kBytes);
  // Repeats the wait after the cache had become empty, so releasing idle blocks must work more
  // than once.
  ASSERT_TRUE(kept_becomes(cache, 0, std::chrono::seconds(10)));
  EXPECT_FALSE(mapped(busy));
}

TEST(BlockCache, HashesReuseTheProcessWideBlockAndStayCorrect) {
  const std::string stored = hash_password_blocking("pw");
  // At least one, not exactly one: the cache is shared by the whole process, so earlier tests may
  // have left blocks too.
  EXPECT_GE(block_cache().kept(), 1u);
  // Right and wrong passwords take turns, so a result that depended on what the previous hash left
  // in the block would show up.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(run_sync(verify_password("pw", stored)));
    EXPECT_FALSE(run_sync(verify_password("pW", stored)));
  }
  // Made by plain argon2_hash, which does not use the cache, so it serves as an independent
  // reference for verifying on a reused block.
  const std::string foreign = foreign_argon2(Argon2_id, 2, kMemoryKib, 1, "secret");
  EXPECT_TRUE(run_sync(verify_password("secret", foreign)));
}

}  // namespace
}  // namespace kw::test
