// Group and invite-code rules, code allocation, the class code, group access
// and pupil entry, on both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/accounts_fixture.hpp"
#include "domain/groups.hpp"

namespace kw::test::domain_groups {
using namespace kw::domain;
using namespace kw::domain::groups;
namespace {

using Kind = GroupError::Kind;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The error a call ends with, or none.
template <class F>
std::optional<GroupError> failure_of(F f) {
  // Catches GroupError alone. Any other exception passes through and fails the test, so a store or
  // session error that was not turned into a GroupError cannot pass for an expected refusal.
  try {
    f();
  } catch (const GroupError& e) {
    // Returns a copy, because the caught exception object ends with this handler.
    return e;
  }
  return std::nullopt;
}

// ASSERT_TRUE leaves just this helper, not the calling test. It guards the dereferences below, and
// the caller goes on to its next check even when no refusal came.
void expect_refusal(const std::optional<GroupError>& e, Kind kind, std::string_view message) {
  ASSERT_TRUE(e) << "no refusal, expected " << message;
  EXPECT_EQ(e->kind(), kind) << e->message();
  EXPECT_EQ(e->message(), message);
}

TEST(NormalizeInviteCode, DropsWhiteSpaceAndHyphensAndUpperCasesAscii) {
  // The third case mixes a tab, a no-break space, an ideographic space, a line separator, a narrow
  // no-break space and a next-line character, so white space here means the Unicode kind and not
  // just ASCII blanks. Input made up of dropped characters gives an empty code, not an error.
  // Other punctuation such as "_" and "." stays in the code.
  const std::pair<std::string, std::string> cases[] = {
      {"  kl-mn 2345 ", "KLMN2345"},
      {"kl mn-23 45", "KLMN2345"},
      {"\tK\u00a0L\u3000M\u2028N-\u202f2345\u0085", "KLMN2345"},
      {"   ", ""},
      {"--", ""},
      {"\u00e4bcd", "\u00e4BCD"},  // non-ASCII letters keep their case
      {"a_b.c", "A_B.C"},
  };
  for (const auto& [typed, code] : cases) EXPECT_EQ(normalize_invite_code(typed), code) << typed;
}

TEST(NormalizeKind, DefaultsToSharedAndRefusesOthers) {
  // Absent, empty and blank input all mean "shared". Otherwise blanks around the word and its
  // letter case are ignored, so " Individual " becomes "individual".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "shared"},     {"", "shared"},       {" \t ", "shared"},
      {" Individual ", "individual"}, {"SHARED", "shared"}, {"individual", "individual"},
  };
  for (const auto& [kind, expected] : cases) EXPECT_EQ(normalize_kind(kind), expected) << kind.value_or("<absent>");
  // "individuals" contains a valid kind as its beginning, which shows that the whole word has to
  // match.
  for (const char* kind : {"team", "individuals", "geteilt"})
    expect_refusal(failure_of([&] { normalize_kind(std::string(kind)); }), Kind::BadRequest,
                   "kind must be 'shared' or 'individual'");
}

TEST(SanitizeLabel, CountsCharactersAfterTrimming) {
  EXPECT_EQ(sanitize_label(std::nullopt), "");
  EXPECT_EQ(sanitize_label("  Mia K. \n"), "Mia K.");
  EXPECT_EQ(sanitize_label(repeat("\u00e4", 40)), repeat("\u00e4", 40)) << "80 bytes, 40 characters";
  // The raw text has 44 characters and the trimmed one 40, so the limit must be applied after
  // trimming.
  EXPECT_EQ(sanitize_label("  " + repeat("x", 40) + "  "), repeat("x", 40));
  // One character over the limit is refused rather than cut off.
  expect_refusal(failure_of([&] { sanitize_label(repeat("\u00e4", 41)); }), Kind::BadRequest,
                 "label must be at most 40 characters");
}

TEST(ValidateInviteRow, ChecksRevokedThenExpiryThenUseLimit) {
  // The fixed "now" for every case. It is handed to validate_invite_row as an argument, so the
  // outcome does not depend on the machine's clock.
  const util::UtcInstant now = *util::parse_rfc3339("2024-06-01T12:00:00Z");
  struct Case {
    const char* name;
    bool revoked;
    std::optional<std::string> expires_at;
    const char* kind;
    std::optional<std::int64_t> max_uses;
    std::int64_t use_count;
    const char* refusal;  // nullptr: valid
  };
  const char* revoked = "Dieser Code wurde zur\u00fcckgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
  const char* expired = "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen.";
  const char* used_up = "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
  // The first row breaks all three rules at once and the second breaks two, so the message
  // received shows which check runs first. Offsets are resolved before comparing: 13:59:59+02:00
  // is 11:59:59Z, one second before now, while 14:00:00+02:00 is exactly now and still valid.
  // Fractions of a second count as well. For the use limit, 3 of 3 is refused and 2 of 3 passes.
  // The kind is compared exactly, so "Individual" does not get the exemption of "individual".
  const Case cases[] = {
      {"revoked and expired", true, "2024-01-01T00:00:00Z", "shared", 1, 1, revoked},
      {"expired and used up", false, "2024-06-01T11:59:59Z", "shared", 3, 3, expired},
      {"expired one second ago, written in +02:00", false, "2024-06-01T13:59:59+02:00", "individual", {}, 0,
       expired},
      {"expiring now is still valid", false, "2024-06-01T14:00:00+02:00", "shared", {}, 0, nullptr},
      {"a fraction of a second ago", false, "2024-06-01T11:59:59.999999999Z", "shared", {}, 0, expired},
      {"an unparsable expiry never expires", false, "next week", "shared", {}, 0, nullptr},
      {"no offset is no expiry", false, "2024-01-01T00:00:00", "shared", {}, 0, nullptr},
      {"individual codes have no use limit", false, {}, "individual", 1, 5, nullptr},
      {"shared code used up", false, {}, "shared", 3, 3, used_up},
      {"shared code with a use left", false, {}, "shared", 3, 2, nullptr},
      {"a kind other than individual counts uses", false, {}, "Individual", 1, 1, used_up},
      {"no limit", false, {}, "shared", {}, 1000000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, so that no field of the previous case carries over.
    db::InviteCodeRow row;
    row.revoked = c.revoked;
    row.expires_at = c.expires_at;
    row.kind = c.kind;
    row.max_uses = c.max_uses;
    row.use_count = c.use_count;
    auto e = failure_of([&] { validate_invite_row(row, now); });
    if (c.refusal) {
      expect_refusal(e, Kind::BadRequest, c.refusal);
    } else {
      // The streamed message is evaluated just when the expectation fails, that is when e holds an
      // error, so an empty optional is not dereferenced here.
      EXPECT_FALSE(e) << e->message();
    }
  }
}

class Groups : public test::AccountsTest {
 protected:
  // The base SetUp has to run first, since the accounts and the group below are created through
  // what it prepares.
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would go on to use a backend that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    teacher = add_account("Kim", {"teacher"});
    other = add_account("Ole", {"teacher"});
    // The group belongs to `teacher`. The access test depends on `other` not being its creator.
    sync(db->create_group("g-1", "7b", teacher, "2024-01-01T00:00:00+00:00"));
  }
  std::vector<db::InviteCodeRow> codes() { return sync(db->list_invite_codes("g-1")); }

  // A generator that hands out `script` and counts its calls.
  CodeGenerator scripted(std::vector<std::string> script) {
    // Captures `this` because the count lives in the fixture, where the test can read it after the
    // generator has been moved into the allocator.
    return [this, script = std::move(script)]() mutable {
      // The count doubles as the index and stops at the last entry, so a script of one code
      // repeats that code for ever. The script must not be empty, because size() - 1 would wrap
      // around.
      std::string next = script[std::min(calls, script.size() - 1)];
      ++calls;
      return next;
    };
  }
  // The label carries blanks on both sides, so a stored "Mia" shows that allocation itself
  // sanitizes the label.
  Task<std::string> allocate(CodeGenerator gen, std::string kind = "individual") {
    return allocate_code_with(std::move(gen), state, "g-1", teacher, "2024-02-01T00:00:00+00:00", std::nullopt,
                              std::nullopt, std::move(kind), "  Mia  ");
  }

  std::string teacher, other;
  // Shared by all generators of one test. Reset it to 0 before a second script, or that script
  // starts in the middle.
  std::size_t calls = 0;
};
KW_BOTH_BACKENDS(Groups);

TEST_P(Groups, AllocationDrawsAgainAfterACollisionAndGivesUpAfterEight) {
  sync(db->create_invite_code("TAKEN222", "g-1", teacher, "2024-01-01T00:00:00+00:00", {}, {}, "individual", ""));

  // The first draw hits the existing row and the second is free, hence two calls.
  EXPECT_EQ(sync(allocate(scripted({"TAKEN222", "FREE3333"}))), "FREE3333");
  EXPECT_EQ(calls, 2u);
  auto row = sync(db->get_invite_code("FREE3333"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, "Mia");
  EXPECT_EQ(row->kind, "individual");

  // Restarts both the count and the script position.
  calls = 0;
  // With this script every draw collides, so the loop runs to its limit of eight and reports a bad
  // request.
  expect_refusal(failure_of([&] { sync(allocate(scripted({"TAKEN222"}))); }), Kind::BadRequest,
                 "could not allocate invite code");
  EXPECT_EQ(calls, 8u);
  // The two rows are TAKEN222 and FREE3333.
  EXPECT_EQ(codes().size(), 2u) << "nothing inserted";
}

TEST_P(Groups, AnyOtherStoreFailureEndsAllocationAtOnce) {
  // The code itself is free but the group does not exist, so the insert fails for another reason.
  // Drawing a new code could not help, and the single call shows that no retry took place.
  auto e = failure_of([&] {
    sync(allocate_code_with(scripted({"FREE3333"}), state, "no-such-group", teacher, "t", {}, {}, "shared", ""));
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Db) << "a foreign-key violation is no collision";
  EXPECT_EQ(calls, 1u);
}

TEST_P(Groups, TheClassCodeIsMintedOnceAndASecondOneCollides) {
  // Created in the name of `other`, who does not own the group, so that the row can show whose id
  // is stored.
  std::string first = sync(ensure_class_code(state, "g-1", other));
  EXPECT_EQ(first.size(), 8u);
  // npos means that no character lies outside the alphabet.
  EXPECT_EQ(first.find_first_not_of(auth::service::kInviteCodeAlphabet), std::string::npos);
  // A different creator gets the stored code back instead of a new one.
  EXPECT_EQ(sync(ensure_class_code(state, "g-1", teacher)), first);
  auto row = sync(db->get_invite_code(first));
  EXPECT_EQ(row->created_by, other) << "recorded as made by the given creator";
  EXPECT_EQ(row->kind, "shared");
  EXPECT_EQ(row->max_uses, std::nullopt);
  EXPECT_EQ(row->expires_at, std::nullopt);
  EXPECT_TRUE(row->created_at.ends_with("+00:00")) << row->created_at;

  // Calls the minting step directly, without the lookup that ensure_class_code would answer from.
  // The group already has a class code, so the insert is refused with the same message as
  // exhausted draws, and the first row remains the sole one.
  expect_refusal(failure_of([&] { sync(mint_class_code(state, "g-1", teacher, "2024-03-01T00:00:00+00:00")); }),
                 Kind::BadRequest, "could not allocate invite code");
  EXPECT_EQ(codes().size(), 1u);
}

TEST_P(Groups, AccessIsForTheCreatorAndAdmins) {
  struct Case {
    const char* name;
    std::string user_id;
    std::string role;
    std::string group_id;
    std::optional<std::pair<Kind, const char*>> refusal;
  };
  // Blanks around the group id are trimmed, but the role must be exactly "admin". Even an admin
  // gets "group not found" for an unknown id, so existence is settled before access.
  const Case cases[] = {
      {"own group, id with blanks around", teacher, "teacher", " g-1\t", std::nullopt},
      {"another teacher", other, "teacher", "g-1", std::pair{Kind::Forbidden, "not your group"}},
      {"admin", other, "admin", "g-1", std::nullopt},
      {"role letter case counts", other, "Admin", "g-1", std::pair{Kind::Forbidden, "not your group"}},
      {"unknown group", teacher, "admin", "g-404", std::pair{Kind::NotFound, "group not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations inside the lambda run when access is granted. In a refused case the throw
    // skips them and the error alone is checked.
    auto e = failure_of([&] {
      auto g = sync(ensure_group_access(state, c.user_id, c.role, c.group_id));
      EXPECT_EQ(g.id, "g-1");
      EXPECT_EQ(g.created_by, teacher);
    });
    if (c.refusal) {
      expect_refusal(e, c.refusal->first, c.refusal->second);
    } else {
      EXPECT_FALSE(e) << e->message();
    }
  }
  // A copy, so that closing its store leaves the fixture's state usable. An id of nothing but
  // white space, the ideographic space included, is answered as not found even then.
  AppState offline = state;
  offline.db = closed();
  expect_refusal(failure_of([&] { sync(ensure_group_access(offline, teacher, "admin", "  \u3000")); }),
                 Kind::NotFound, "group not found");
}

TEST_P(Groups, OnlineMeansTheBoundSessionIsLive) {
  FakeClock clock;
  // Replaced before the session is created, so that its lifetime is measured by the fake clock.
  state.auth = auth::service::AuthService::with_clock(clock.fn());
  std::string token = state.auth->create_student_session("Mia", "c", "g-1", "INDI2222");
  sync(db->create_invite_code("INDI2222", "g-1", teacher, "t", {}, 1, "individual", "Mia"));
  // An assertion, because the checks below make sense just for a bound row. The row receives the
  // digest, while the raw token stays with the test.
  ASSERT_TRUE(sync(db->bind_individual_session("INDI2222", "", auth::service::token_digest(token), "Mia", "c")));

  // Online is not a stored column: row_to_record works it out from the digest in the row and the
  // sessions held by state.auth.
  auto record = row_to_record(state, *sync(db->get_invite_code("INDI2222")));
  EXPECT_TRUE(record.online);
  EXPECT_EQ(record.bound_nickname, "Mia");
  EXPECT_EQ(record.max_uses, 1);

  // Advancing by exactly the lifetime is enough, so a session has ended at its limit and not one
  // second later. The row is unchanged and still carries the digest.
  clock.advance(std::chrono::seconds(auth::service::kStudentSessionSecs));
  EXPECT_FALSE(row_to_record(state, *sync(db->get_invite_code("INDI2222"))).online) << "expired";

  // A local copy of the row, changed without touching the store. The new session is live, yet the
  // raw token in the row does not find it.
  db::InviteCodeRow plain_token = *sync(db->get_invite_code("INDI2222"));
  std::string live = state.auth->create_student_session("Ben", "d", "g-1", "INDI2222");
  plain_token.active_token = live;
  EXPECT_FALSE(row_to_record(state, plain_token).online) << "a row names its session by digest only";
}

// Entry checks its code first, then the nickname and avatar, before it ends
// the session of an individual code's holder.
TEST_P(Groups, ARefusedEntryLeavesTheHolderInside) {
  sync(db->create_invite_code("INDI2222", "g-1", teacher, "t", {}, 1, "individual", ""));
  // The typed code is normalized to INDI2222 and the avatar "C" is lower-cased to "c" on the way
  // in.
  Entry first = sync(redeem(state, "indi-2222", "Mia", "C"));
  EXPECT_EQ(first.session.avatar_id, "c");
  EXPECT_EQ(first.session.code, "INDI2222");
  EXPECT_EQ(sync(db->get_invite_code("INDI2222"))->active_token, auth::service::token_digest(first.token));

  // One bad nickname and two bad avatars, each paired with an otherwise good value, so both checks
  // are exercised separately.
  const std::pair<const char*, const char*> refused[] = {{"", "c"}, {"Ben", "s"}, {"Ben", ""}};
  for (const auto& [nick, avatar] : refused) {
    auto e = failure_of([&] { sync(redeem(state, "INDI2222", nick, avatar)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Auth);
  }
  // The code was valid in all three refused calls. Had one of them ended the old session before
  // checking the pupil's input, this lookup would throw.
  EXPECT_NO_THROW(state.auth->session_info(first.token));
  EXPECT_EQ(state.auth->session_count(), 1u) << "no session left by a refused entry";

  // A valid entry displaces the holder: the old token stops working and the row moves to the new
  // digest. The use count is 2 because refused entries are not counted, and it may exceed the
  // limit of 1 because the kind is individual.
  Entry second = sync(redeem(state, "INDI2222", " Ben ", "d"));
  EXPECT_THROW(state.auth->session_info(first.token), auth::service::AuthError);
  auto row = sync(db->get_invite_code("INDI2222"));
  EXPECT_EQ(row->active_token, auth::service::token_digest(second.token));
  EXPECT_EQ(row->bound_nickname, "Ben");
  EXPECT_EQ(row->use_count, 2);

  // Release compares the given token with the one bound in the row. A mismatch is not an error and
  // changes nothing, so a late logout of the displaced pupil is harmless to the new one.
  sync(release_individual_session(state, " indi2222 ", first.token));
  EXPECT_EQ(sync(db->get_invite_code("INDI2222"))->active_token, auth::service::token_digest(second.token))
      << "a displaced holder cannot unbind the new one";
  sync(release_individual_session(state, "indi2222", second.token));
  EXPECT_EQ(sync(db->get_invite_code("INDI2222"))->active_token, "");
}

// Many entries at once never pass a shared code's limit, and an individual
// code ends with exactly one live session bound to it.
TEST_P(Groups, ParallelEntriesKeepEachCodesRules) {
  sync(db->create_invite_code("LIMIT555", "g-1", teacher, "t", {}, 5, "shared", ""));
  sync(db->create_invite_code("INDI2222", "g-1", teacher, "t", {}, 1, "individual", ""));
  // Even numbers enter the individual code and odd ones the shared code, eight each. With a limit
  // of five, three shared entries must be refused.
  constexpr int kEntries = 16;
  std::atomic<int> shared_ok{0}, individual_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEntries; ++i) {
    // The index is captured by value because the loop changes it while earlier threads still run.
    // Expected refusals are swallowed in the thread; any other exception would escape it and end
    // the whole program.
    threads.emplace_back([&, i] {
      try {
        sync(redeem(state, i % 2 ? "LIMIT555" : "INDI2222", "Kind " + std::to_string(i), "a"));
        ++(i % 2 ? shared_ok : individual_ok);
      } catch (const GroupError&) {
      }
    });
  }
  // All threads must have finished before the counters and rows are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared_ok.load(), 5);
  EXPECT_EQ(sync(db->get_invite_code("LIMIT555"))->use_count, 5);
  // Each individual entry binds in turn; one displaced before it could read
  // its own session back answers as expired.
  EXPECT_GE(individual_ok.load(), 1);
  auto individual = sync(db->get_invite_code("INDI2222"));
  // Counts all eight binds, including those of pupils who were displaced and got an error, so it
  // can be higher than individual_ok.
  EXPECT_EQ(individual->use_count, kEntries / 2);
  // Row and session table must agree: the digest left in the row has to belong to a session that
  // still exists, whichever thread came last.
  EXPECT_TRUE(state.auth->has_session_with_digest(individual->active_token));
  EXPECT_EQ(state.auth->session_count(), 6u) << "five class-code pupils and the one holder";
}

}  // namespace
}  // namespace kw::test::domain_groups
