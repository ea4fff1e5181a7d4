// Group and invite-code store, on both backends.
#include <stdexcept>

#include "support/scratch_db.hpp"
#include "util/text.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

class DbGroups : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sync(create_staff_user(*db, "t-1", "teacher one", "hash", "2024-01-01T00:00:00Z"));
    sync(create_staff_user(*db, "t-2", "teacher two", "hash", "2024-01-01T00:00:00Z"));
    sync(db->create_group("g-1", "  Klasse 7a  ", "t-1", "2024-01-02T00:00:00Z"));
  }
  void code(const char* c, const char* kind, const char* at = "2024-01-03T00:00:00Z", const char* group = "g-1") {
    sync(db->create_invite_code(c, group, "t-1", at, std::nullopt, std::nullopt, kind, ""));
  }
};
KW_BOTH_BACKENDS(DbGroups);

TEST_P(DbGroups, GroupsAreStoredTrimmedAndListedNewestFirst) {
  sync(db->create_group("g-2", "Klasse  8b", "t-2", "2024-01-04T00:00:00Z"));
  sync(db->create_group("g-3", "AG", "t-1", "2024-01-03T00:00:00Z"));

  auto g = sync(db->get_group("  g-1\n"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, "g-1");
  EXPECT_EQ(g->name, "Klasse 7a");
  EXPECT_EQ(g->created_by, "t-1");
  EXPECT_EQ(g->created_at, "2024-01-02T00:00:00Z");
  EXPECT_EQ(sync(db->get_group("g-2"))->name, "Klasse  8b") << "inner blanks stay";
  EXPECT_EQ(sync(db->get_group("g-404")), std::nullopt);
  EXPECT_EQ(sync(closed()->get_group("  ")), std::nullopt);

  auto ids = [](const std::vector<GroupRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(sync(db->list_groups(std::nullopt))), (V{"g-2", "g-3", "g-1"}));
  EXPECT_EQ(ids(sync(db->list_groups("t-1"))), (V{"g-3", "g-1"}));
  EXPECT_EQ(ids(sync(db->list_groups(" t-1"))), V{}) << "the creator id is not trimmed";
}

TEST_P(DbGroups, ANewCodeReadsBackWithItsDefaults) {
  struct Case {
    const char* code;
    const char* kind;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> max_uses;
    const char* label;
    const char* stored_kind;
  };
  const Case cases[] = {
      {"INDI0001", "individual", "2024-12-31T23:59:59Z", 30, "  Platz 3 ", "individual"},
      {"INDI0002", "Individual", std::nullopt, std::nullopt, "", "shared"},
      {"SHAR0003", "anything", std::nullopt, 1, "Klasse", "shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sync(db->create_invite_code(c.code, "g-1", "t-1", "2024-01-03T00:00:00Z", c.expires_at, c.max_uses, c.kind,
                                c.label));
    auto row = sync(db->get_invite_code(c.code));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->code, c.code);
    EXPECT_EQ(row->group_id, "g-1");
    EXPECT_EQ(row->created_by, "t-1");
    EXPECT_EQ(row->created_at, "2024-01-03T00:00:00Z");
    EXPECT_EQ(row->expires_at, c.expires_at);
    EXPECT_EQ(row->max_uses, c.max_uses);
    EXPECT_EQ(row->use_count, 0);
    EXPECT_FALSE(row->revoked);
    EXPECT_EQ(row->kind, c.stored_kind);
    EXPECT_EQ(row->label, std::string(util::trim_unicode(c.label)));
    EXPECT_EQ(row->bound_nickname, "");
    EXPECT_EQ(row->bound_avatar_id, "");
    EXPECT_EQ(row->active_token, "");
    // The last case is the active class code; make room for another one.
    if (row->kind == "shared") {
      EXPECT_TRUE(sync(db->revoke_invite_code(c.code)));
    }
  }
}

TEST_P(DbGroups, CodeLookupsNormalizeTheirKey) {
  code("ABCD2345", "individual");
  struct Case {
    std::string lookup;
    bool found;
  };
  const Case cases[] = {
      {"ABCD2345", true},         {"  abcd2345 \t", true}, {"\u3000AbCd2345", true},
      {"ABCD 2345", false},       {"\u00e4BCD2345", false}, {"ABCD234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sync(db->get_invite_code(c.lookup)).has_value(), c.found) << c.lookup;
  EXPECT_EQ(sync(closed()->get_invite_code(" \n ")), std::nullopt);

  EXPECT_TRUE(sync(db->set_invite_label(" abcd2345", "  Tisch 4 ")));
  EXPECT_EQ(sync(db->get_invite_code("ABCD2345"))->label, "Tisch 4");
  EXPECT_FALSE(sync(db->set_invite_label("ZZZZ9999", "x")));
  EXPECT_FALSE(sync(db->revoke_invite_code("ZZZZ9999")));
  EXPECT_FALSE(sync(db->claim_shared_use("ZZZZ9999")));
  EXPECT_FALSE(sync(db->bind_individual_session("ZZZZ9999", "", "d-1", "Nick", "a1")));
  sync(db->clear_active_token_if_matches("ZZZZ9999", "qz_t"));
}

TEST_P(DbGroups, ATakenCodeOrASecondActiveClassCodeIsAUniqueViolation) {
  code("SHARED01", "shared");
  struct Case {
    const char* name;
    const char* code;
    const char* kind;
  };
  const Case refused[] = {
      {"the same code again", "SHARED01", "individual"},
      {"a second active class code", "SHARED02", "shared"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    DbError e = KW_EXPECT_DB_ERROR(code(c.code, c.kind), DbError::Kind::Sql);
    EXPECT_TRUE(e.is_unique_violation()) << e.message();
  }
  auto existing = sync(db->get_invite_code("SHARED01"));
  EXPECT_EQ(existing->kind, "shared") << "the existing row is unchanged";
  EXPECT_EQ(sync(db->list_invite_codes("g-1")).size(), 1u);

  code("INDI0001", "individual");  // other kinds are not limited
  ASSERT_TRUE(sync(db->revoke_invite_code("SHARED01")));
  code("SHARED02", "shared");
  EXPECT_EQ(sync(db->get_active_shared_code(" g-1 "))->code, "SHARED02");
}

TEST_P(DbGroups, TheActiveClassCodeIsTheOldestUnrevokedSharedOne) {
  EXPECT_EQ(sync(db->get_active_shared_code("g-1")), std::nullopt);
  code("OLDREV01", "shared", "2024-01-01T00:00:00Z");
  sync(db->revoke_invite_code("OLDREV01"));
  code("INDI0001", "individual", "2024-01-01T00:00:00Z");
  code("CLASS001", "shared", "2024-01-05T00:00:00Z");
  auto active = sync(db->get_active_shared_code("g-1"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->code, "CLASS001");
  EXPECT_EQ(sync(db->get_active_shared_code("g-404")), std::nullopt);
}

TEST_P(DbGroups, RedeemingCountingReleasingAndRevokingChangeOnlyTheirColumns) {
  code("INDI0001", "individual");
  code("CLASS001", "shared");

  EXPECT_TRUE(sync(db->bind_individual_session("indi0001", "", "d-first", "Fuchs", "avatar-3")));
  auto bound = sync(db->get_invite_code("INDI0001"));
  EXPECT_EQ(bound->active_token, "d-first");
  EXPECT_EQ(bound->bound_nickname, "Fuchs");
  EXPECT_EQ(bound->bound_avatar_id, "avatar-3");
  EXPECT_EQ(bound->use_count, 1);

  EXPECT_TRUE(sync(db->claim_shared_use(" class001 ")));
  EXPECT_TRUE(sync(db->claim_shared_use("CLASS001")));
  auto cls = sync(db->get_invite_code("CLASS001"));
  EXPECT_EQ(cls->use_count, 2);
  EXPECT_EQ(cls->active_token, "");
  EXPECT_FALSE(cls->revoked);

  sync(db->clear_active_token_if_matches("INDI0001", "d-other"));
  EXPECT_EQ(sync(db->get_invite_code("INDI0001"))->active_token, "d-first") << "a newer binding stays";
  sync(db->clear_active_token_if_matches("indi0001", "d-first"));
  auto released = sync(db->get_invite_code("INDI0001"));
  EXPECT_EQ(released->active_token, "");
  EXPECT_EQ(released->bound_nickname, "Fuchs");
  EXPECT_EQ(released->use_count, 1);

  EXPECT_TRUE(sync(db->bind_individual_session("INDI0001", "", "d-second", "Fuchs", "avatar-3")));
  EXPECT_TRUE(sync(db->revoke_invite_code("INDI0001")));
  auto revoked = sync(db->get_invite_code("INDI0001"));
  EXPECT_TRUE(revoked->revoked);
  EXPECT_EQ(revoked->active_token, "d-second") << "the last binding stays named until its session is ended";
  EXPECT_EQ(revoked->bound_nickname, "Fuchs");
  EXPECT_EQ(revoked->bound_avatar_id, "avatar-3");
  EXPECT_EQ(revoked->use_count, 2);
}

// The conditional writes that keep parallel entries within a code's rules.
TEST_P(DbGroups, UsesAndBindingsChangeOnlyWhileTheirConditionHolds) {
  sync(db->create_invite_code("LIMIT002", "g-1", "t-1", "2024-01-03T00:00:00Z", std::nullopt, 2, "shared", ""));
  EXPECT_TRUE(sync(db->claim_shared_use("LIMIT002")));
  EXPECT_TRUE(sync(db->claim_shared_use("LIMIT002")));
  EXPECT_FALSE(sync(db->claim_shared_use("LIMIT002"))) << "used up";
  EXPECT_EQ(sync(db->get_invite_code("LIMIT002"))->use_count, 2);
  sync(db->revoke_invite_code("LIMIT002"));
  code("OPEN0003", "shared");
  EXPECT_TRUE(sync(db->claim_shared_use("OPEN0003")));
  sync(db->revoke_invite_code("OPEN0003"));
  EXPECT_FALSE(sync(db->claim_shared_use("OPEN0003"))) << "revoked";
  EXPECT_EQ(sync(db->get_invite_code("OPEN0003"))->use_count, 1);

  code("INDI0001", "individual");
  EXPECT_TRUE(sync(db->bind_individual_session("INDI0001", "", "d-1", "A", "a")));
  EXPECT_FALSE(sync(db->bind_individual_session("INDI0001", "", "d-2", "B", "b"))) << "bound meanwhile";
  EXPECT_TRUE(sync(db->bind_individual_session("INDI0001", "d-1", "d-2", "B", "b")));
  sync(db->revoke_invite_code("INDI0001"));
  EXPECT_FALSE(sync(db->bind_individual_session("INDI0001", "d-2", "d-3", "C", "c"))) << "revoked";
  auto row = sync(db->get_invite_code("INDI0001"));
  EXPECT_EQ(row->active_token, "d-2");
  EXPECT_EQ(row->bound_nickname, "B");
  EXPECT_EQ(row->use_count, 2);
}

TEST_P(DbGroups, CodesListNewestFirstAndTheGroupIdIsNotTrimmed) {
  code("FIRST001", "individual", "2024-01-03T00:00:00Z");
  code("THIRD003", "individual", "2024-01-05T00:00:00Z");
  code("SECOND02", "individual", "2024-01-04T00:00:00Z");
  auto rows = sync(db->list_invite_codes("g-1"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].code, "THIRD003");
  EXPECT_EQ(rows[1].code, "SECOND02");
  EXPECT_EQ(rows[2].code, "FIRST001");
  EXPECT_TRUE(sync(db->list_invite_codes(" g-1")).empty());
}

TEST_P(DbGroups, StoredValuesDecodeByTheColumnTypesOfEachBackend) {
  if (is_sqlite()) {
    code("BIG00001", "individual");
    execute(*db, Sql{"UPDATE invite_codes SET revoked = 7, max_uses = 5000000000"});
    auto row = sync(db->get_invite_code("BIG00001"));
    EXPECT_TRUE(row->revoked) << "any integer but 0 is revoked";
    EXPECT_EQ(row->max_uses, 5000000000) << "SQLite stores 64 bits";
    execute(*db, Sql{"UPDATE invite_codes SET revoked = 0"});
    EXPECT_FALSE(sync(db->get_invite_code("BIG00001"))->revoked);
    // A value that does not decode fails the whole list.
    code("BIG00002", "individual");
    execute(*db, Sql{"UPDATE invite_codes SET use_count = 'many' WHERE code = 'BIG00002'"});
    KW_EXPECT_DB_ERROR(sync(db->list_invite_codes("g-1")), DbError::Kind::Sql);
  } else {
    sync(db->create_invite_code("SMALL001", "g-1", "t-1", "t", std::nullopt, 30, "individual", ""));
    EXPECT_EQ(sync(db->get_invite_code("SMALL001"))->max_uses, std::optional<std::int64_t>(30));
    KW_EXPECT_DB_ERROR(
        sync(db->create_invite_code("BIG00001", "g-1", "t-1", "t", std::nullopt, 5000000000, "individual", "")),
        DbError::Kind::Sql);
    EXPECT_EQ(sync(db->get_invite_code("BIG00001")), std::nullopt);
  }
}

// A group's revision rises with every write to the group or its codes, in
// the writer's own transaction and through any connection, and with no other
// write; a list read under the revision it was kept at is not read again.
TEST_P(DbGroups, EveryWriteToAGroupOrItsCodesRaisesThatGroupsRevision) {
  sync(db->create_group("g-2", "8b", "t-2", "2024-01-02T00:00:00Z"));
  code("KLASSE01", "shared");
  code("KLASSE02", "shared", "2024-01-03T00:00:00Z", "g-2");
  auto revision = [&](const char* id) {
    return sync(db->with_connection([&](Connection& c) {
      return read_group_with_invite_codes_since(c, id, std::nullopt).revision;
    }));
  };
  struct Case {
    const char* name;
    Sql statement;
    bool g1, g2;  // whose revision rises
  };
  const Case cases[] = {
      {"a group renamed", Sql{"UPDATE groups SET name = '7c' WHERE id = 'g-1'"}, true, false},
      {"a code made", Sql{"INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) "
                          "VALUES ('EINZEL01', 'g-1', 't-1', 't', 'individual')"},
       true, false},
      {"a use counted", Sql{"UPDATE invite_codes SET use_count = use_count + 1 WHERE code = 'KLASSE01'"}, true, false},
      {"a session bound", Sql{"UPDATE invite_codes SET active_token = 'd', bound_nickname = 'Mia' "
                              "WHERE code = 'EINZEL01'"},
       true, false},
      {"a code moved to the other group", Sql{"UPDATE invite_codes SET group_id = 'g-2' WHERE code = 'EINZEL01'"},
       true, true},
      {"a code of the other group deleted", Sql{"DELETE FROM invite_codes WHERE code = 'EINZEL01'"}, false, true},
      {"an account changed", Sql{"UPDATE users SET username = 'lehrerin' WHERE user_id = 't-1'"}, false, false},
      {"a hall made", Sql{"INSERT INTO halls (slug, title) VALUES ('atrium', 'Atrium')"}, false, false},
      {"the other group and its codes deleted",
       Sql{"DELETE FROM invite_codes WHERE group_id = 'g-2'; DELETE FROM groups WHERE id = 'g-2'"}, false, true},
  };
  auto other = open();  // as another process sharing the database would write
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g1 = revision("g-1");
    const auto g2 = revision("g-2");
    ASSERT_TRUE(g1 && g2);
    script(*other, c.statement);
    const auto g1_after = revision("g-1");
    const auto g2_after = revision("g-2");
    ASSERT_TRUE(g1_after && g2_after);
    EXPECT_EQ(g1_after->database_id, g1->database_id);
    EXPECT_EQ(g1_after->number > g1->number, c.g1);
    EXPECT_EQ(g2_after->number > g2->number, c.g2);
  }
  const auto now = revision("g-1");
  try {
    sync(db->with_transaction([](Connection& c) {
      c.execute(Sql{"UPDATE invite_codes SET label = 'x'"});
      throw std::runtime_error("changed my mind");
    }));
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(revision("g-1"), now) << "a rolled-back write leaves it";

  auto since = [&](const char* id, std::optional<ContentRevision> known) {
    return sync(db->with_connection(
        [&](Connection& c) { return read_group_with_invite_codes_since(c, id, known); }));
  };
  EXPECT_FALSE(since(" g-1 ", now).rows) << "known: the list is not read";
  auto fresh = since("g-1", ContentRevision{now->database_id, now->number - 1});
  ASSERT_TRUE(fresh.rows && *fresh.rows);
  EXPECT_EQ((*fresh.rows)->group.name, "7c");
  EXPECT_EQ((*fresh.rows)->codes.size(), 1u);
  auto gone = since("g-2", std::nullopt);
  EXPECT_TRUE(gone.revision) << "a deleted group's revision stays, so that nothing kept for it stands";
  ASSERT_TRUE(gone.rows);
  EXPECT_FALSE(*gone.rows);

  // Without a revision row nothing may be kept: the list is read every time.
  execute(*other, Sql{"DELETE FROM group_revisions WHERE group_id = 'g-1'"});
  auto unrevised = since("g-1", now);
  EXPECT_FALSE(unrevised.revision);
  EXPECT_TRUE(unrevised.rows && *unrevised.rows);
  if (!is_sqlite()) {
    execute(*other, Sql{"TRUNCATE invite_codes"});
    EXPECT_GT(revision("g-2")->number, gone.revision->number) << "a TRUNCATE raises every group's";
  }
}

}  // namespace
}  // namespace kw::test
