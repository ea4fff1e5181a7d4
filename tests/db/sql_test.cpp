// The binding layer: values round-trip unchanged, and nothing is coerced
// silently on either backend.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "runtime/both.hpp"
#include "support/scratch_db.hpp"

namespace kw::test {
using namespace kw::db;
namespace {

class DbBinding : public StoreTest {};
KW_BOTH_BACKENDS(DbBinding);

constexpr Sql kEcho{"SELECT ?1 AS v", "SELECT $1 AS v"};

TEST_P(DbBinding, BoundValuesComeBackUnchanged) {
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax32 = std::numeric_limits<std::int32_t>::max();
  const std::string utf8 = "Gr\u00fc\u00dfe \U0001F600 'quoted' \"double\" \\ ; --";
  const std::string bytes("\x00\xff\x01'\\", 5);
  struct Case {
    const char* name;
    Param value;
    std::function<void(const db::Row&)> check;
  };
  const Case cases[] = {
      {"smallest 64-bit integer", int64(kMin64), [&](const db::Row& r) { EXPECT_EQ(r.int64(0), kMin64); }},
      {"largest 32-bit integer", int32(kMax32), [&](const db::Row& r) { EXPECT_EQ(r.int32(0), kMax32); }},
      {"real", real(0.1), [](const db::Row& r) { EXPECT_EQ(r.real(0), 0.1); }},
      {"boolean", boolean(true), [](const db::Row& r) { EXPECT_TRUE(r.boolean(0)); }},
      {"text that looks like SQL", text(utf8), [&](const db::Row& r) { EXPECT_EQ(r.text(0), utf8); }},
      {"bytes", blob(bytes), [&](const db::Row& r) { EXPECT_EQ(r.blob(0), bytes); }},
      {"absent text", text(std::optional<std::string>()),
       [](const db::Row& r) { EXPECT_EQ(r.opt_text(0), std::nullopt); }},
      {"absent integer", int64(std::optional<std::int64_t>()),
       [](const db::Row& r) { EXPECT_EQ(r.opt_int64(0), std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = query(*db, kEcho, {c.value});
    ASSERT_EQ(r.size(), 1u);
    c.check(r.row(0));
  }
}

TEST_P(DbBinding, ARowTakenForDecodingHandsEachValueOverOnce) {
  const Sql three{"SELECT ?1 AS a, ?2 AS b, NULL AS c", "SELECT $1::text AS a, $2::bytea AS b, NULL::text AS c"};
  const std::string long_text(100, 'x');  // beyond any short-string buffer
  const std::string bytes("\x00\x01", 2);
  Result r = query(*db, three, {text(long_text), blob(bytes)});
  ASSERT_EQ(r.size(), 1u);
  Row row = r.take(0);
  EXPECT_EQ(row.text("a"), long_text);
  EXPECT_EQ(row.blob(1), bytes);
  EXPECT_EQ(row.opt_text(2), std::nullopt);
  EXPECT_EQ(row.opt_text(2), std::nullopt);  // nothing was handed over
  // A value read a second time fails instead of coming back empty.
  KW_EXPECT_DB_ERROR(row.text(0), DbError::Kind::Sql);
  KW_EXPECT_DB_ERROR(row.opt_text("a"), DbError::Kind::Sql);
  KW_EXPECT_DB_ERROR(row.blob(1), DbError::Kind::Sql);

  Result again = query(*db, three, {text(long_text), blob(bytes)});
  EXPECT_EQ(again.row(0).text(0), long_text);
  EXPECT_EQ(again.row(0).text(0), long_text);  // a plain row copies
}

TEST_P(DbBinding, ReadsThatWouldCoerceAreSqlErrors) {
  struct Case {
    const char* name;
    Sql sql;
    std::function<void(const db::Row&)> read;
  };
  const Case cases[] = {
      {"NULL in a required text column", Sql{"SELECT NULL AS v", "SELECT NULL::text AS v"},
       [](const db::Row& r) { r.text(0); }},
      {"NULL in a required integer column", Sql{"SELECT NULL AS v", "SELECT NULL::bigint AS v"},
       [](const db::Row& r) { r.int64(0); }},
      {"text in an integer column", Sql{"SELECT 'abc' AS v", "SELECT 'abc'::text AS v"},
       [](const db::Row& r) { r.int64(0); }},
      {"digits as text in an integer column", Sql{"SELECT '42' AS v", "SELECT '42'::text AS v"},
       [](const db::Row& r) { r.int32(0); }},
      {"an integer in a text column", Sql{"SELECT 42 AS v", "SELECT 42 AS v"}, [](const db::Row& r) { r.text(0); }},
      {"a value beyond 32 bits", Sql{"SELECT 2147483648 AS v", "SELECT 2147483648::bigint AS v"},
       [](const db::Row& r) { r.int32(0); }},
      {"a value below 32 bits", Sql{"SELECT -2147483649 AS v", "SELECT -2147483649::bigint AS v"},
       [](const db::Row& r) { r.opt_int32(0); }},
      {"a real in an integer column", Sql{"SELECT 1.5 AS v", "SELECT 1.5::float8 AS v"},
       [](const db::Row& r) { r.int64(0); }},
      {"text in a boolean column", Sql{"SELECT 'yes' AS v", "SELECT 'yes'::text AS v"},
       [](const db::Row& r) { r.boolean(0); }},
      {"a column that is not there", Sql{"SELECT 1 AS v"}, [](const db::Row& r) { r.text("w"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = query(*db, c.sql);
    ASSERT_EQ(r.size(), 1u);
    KW_EXPECT_DB_ERROR(c.read(r.row(0)), DbError::Kind::Sql);
  }
}

TEST_P(DbBinding, StoredValuesThatDoNotFitFailTheWholeRead) {
  if (!is_sqlite()) {
    // PostgreSQL refuses such values when they are written.
    DbError e = KW_EXPECT_DB_ERROR(
        execute(*db, Sql{"INSERT INTO halls (slug, title, floor) VALUES ($1, $2, $3)"},
                {text("a"), text("A"), int64(std::int64_t{1} << 40)}),
        DbError::Kind::Sql);
    EXPECT_EQ(e.engine_code().sqlstate, "22003") << e.message();  // numeric value out of range
    return;
  }
  struct Case {
    const char* name;
    Sql insert;
  };
  const Case cases[] = {
      {"text in an INTEGER column", Sql{"INSERT INTO halls (slug, title, floor) VALUES ('b', 'B', 'upstairs')"}},
      {"a floor beyond 32 bits", Sql{"INSERT INTO halls (slug, title, floor) VALUES ('b', 'B', 3000000000)"}},
      {"a real in an INTEGER column", Sql{"INSERT INTO halls (slug, title, floor) VALUES ('b', 'B', 1.5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync(db->upsert_hall(HallRow{"a", "A", 0, 1, ""}));
    execute(*db, c.insert);
    KW_EXPECT_DB_ERROR(sync(db->list_halls()), DbError::Kind::Sql);
    execute(*db, Sql{"DELETE FROM halls"});
  }
}

TEST_P(DbBinding, TextWithANulIsRefusedBeforeBinding) {
  const std::string with_nul("ali\0ce", 6);
  DbError e = KW_EXPECT_DB_ERROR(sync(create_staff_user(*db, "u-1", with_nul, "hash", "2024-01-01T00:00:00Z")),
                                 DbError::Kind::Sql);
  EXPECT_NE(e.message().find("NUL"), std::string::npos) << e.message();
  EXPECT_TRUE(sync(db->list_users()).empty()) << "nothing may be stored, not even a shortened name";
  KW_EXPECT_DB_ERROR(sync(db->get_invite_code(std::string("AB\0CD", 5))), DbError::Kind::Sql);
}

// Statements stay prepared on their connection: one text bound with values
// of other types, and used again after a use that failed, still answers for
// the values of this use.
TEST_P(DbBinding, AKeptStatementAnswersForTheValuesOfEachUse) {
  static constexpr Sql kEcho{"SELECT CAST(?1 AS TEXT) AS v", "SELECT CAST($1 AS TEXT) AS v"};
  auto echo = [&](Param p) { return texts(query(*db, kEcho, {std::move(p)})); };
  EXPECT_EQ(echo(int64(7)), std::vector<std::string>{"7"});
  EXPECT_EQ(echo(text("sieben")), std::vector<std::string>{"sieben"});
  EXPECT_EQ(echo(int64(8)), std::vector<std::string>{"8"});

  sync(create_staff_user(*db, "u-1", "alice", "hash", "2024-01-01T00:00:00Z"));
  KW_EXPECT_DB_ERROR(sync(create_staff_user(*db, "u-1", "bob", "hash", "t")), DbError::Kind::Sql);
  sync(create_staff_user(*db, "u-2", "bob", "hash", "2024-01-01T00:00:00Z"));
  ASSERT_EQ(sync(db->list_users()).size(), 2u);
  EXPECT_EQ(sync(db->find_user_by_username("bob"))->user_id, "u-2");
}

// Reads sent ahead answer exactly as the same reads asked then would: a
// read asked takes only the result of the same statement with the same
// values, anything else runs anew after what was sent ahead is thrown away,
// and a failure stays with its own read.
TEST_P(DbBinding, AReadSentAheadAnswersAsTheSameReadAskedThen) {
  static constexpr Sql kEcho{"SELECT CAST(?1 AS TEXT) AS v", "SELECT CAST($1 AS TEXT) AS v"};
  static constexpr Sql kCount{"SELECT CAST(COUNT(*) AS TEXT) AS v FROM halls"};
  // Fails when it runs, not when it is prepared: |smallest 64-bit integer|.
  static constexpr Sql kOverflow{"SELECT abs(?1) AS v", "SELECT abs($1) AS v"};
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  using Texts = std::vector<std::string>;
  auto echo = [](Connection& c, const char* v) { return texts(c.query(kEcho, {text(v)})); };
  struct Case {
    const char* name;
    std::function<void(Connection&)> run;
  };
  const Case cases[] = {
      {"taken in the order sent",
       [&](Connection& c) {
         c.send_ahead(kEcho, {text("eins")});
         c.send_ahead(kEcho, {text("zwei")});
         EXPECT_EQ(echo(c, "eins"), Texts{"eins"});
         EXPECT_EQ(echo(c, "zwei"), Texts{"zwei"});
       }},
      {"one asked past another drops the other",
       [&](Connection& c) {
         c.send_ahead(kEcho, {text("eins")});
         c.send_ahead(kEcho, {text("zwei")});
         EXPECT_EQ(echo(c, "zwei"), Texts{"zwei"});
         EXPECT_EQ(echo(c, "eins"), Texts{"eins"});
       }},
      {"other values run anew",
       [&](Connection& c) {
         c.send_ahead(kEcho, {text("eins")});
         EXPECT_EQ(echo(c, "drei"), Texts{"drei"});
       }},
      {"a write in between is seen",
       [&](Connection& c) {
         c.send_ahead(kCount);
         c.execute(Sql{"INSERT INTO halls (slug, title, floor, max_booths, description) VALUES ('a', 'A', 0, 1, '')"});
         EXPECT_EQ(texts(c.query(kCount)), Texts{"1"});
         Transaction tx(c);
         c.send_ahead(kCount);
         c.execute(Sql{"DELETE FROM halls"});
         tx.commit();
         EXPECT_EQ(texts(c.query(kCount)), Texts{"0"});
       }},
      {"a failure stays with its read",
       [&](Connection& c) {
         c.send_ahead(kOverflow, {int64(kMin64)});
         c.send_ahead(kEcho, {text("vier")});
         KW_EXPECT_DB_ERROR(c.query(kOverflow, {int64(kMin64)}), DbError::Kind::Sql);
         EXPECT_EQ(echo(c, "vier"), Texts{"vier"});
       }},
      {"left unasked when the connection goes back",
       [&](Connection& c) {
         c.send_ahead(kEcho, {text("eins")});
         c.send_ahead(kOverflow, {int64(kMin64)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync(db->with_connection([&](Connection& conn) { c.run(conn); }));
    // The next use, on the connection given back, answers for itself.
    EXPECT_EQ(texts(query(*db, kEcho, {text("danach")})), Texts{"danach"});
    EXPECT_EQ(texts(query(*db, kCount)), Texts{"0"});
  }
}

// Reads sent ahead and asked for together answer as the same reads on a
// database thread would. On PostgreSQL, with a connection just used, they
// are answered on the calling loop; a read that asks for more than was sent
// ahead, or a statement new to the connection, starts over on a thread.
TEST_P(DbBinding, ReadsAheadAnswerOnTheLoopWhereTheyNeedNoMore) {
  static constexpr Sql kEcho{"SELECT CAST(?1 AS TEXT) AS v", "SELECT CAST($1 AS TEXT) AS v"};
  static constexpr Sql kFresh{"SELECT 'neu' AS v", "SELECT 'neu'::text AS v"};
  static constexpr Sql kOverflow{"SELECT abs(?1) AS v", "SELECT abs($1) AS v"};
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(Connection&)> send;
    std::function<Texts(Connection&)> read;
    Texts answer;
    bool on_loop;  // on PostgreSQL
    int runs;      // of `read` on PostgreSQL: a start on the loop that asks for more, then one on a thread
  };
  auto echo = [](Connection& c, const char* v) { return texts(c.query(kEcho, {text(v)})); };
  const Case cases[] = {
      {"both sent ahead",
       [](Connection& c) {
         c.send_ahead(kEcho, {text("eins")});
         c.send_ahead(kEcho, {text("zwei")});
       },
       [&](Connection& c) {
         Texts out = echo(c, "eins");
         out.push_back(echo(c, "zwei").at(0));
         return out;
       },
       {"eins", "zwei"}, true, 1},
      {"one more than sent ahead", [](Connection& c) { c.send_ahead(kEcho, {text("eins")}); },
       [&](Connection& c) {
         Texts out = echo(c, "eins");
         out.push_back(echo(c, "drei").at(0));
         return out;
       },
       {"eins", "drei"}, false, 2},
      {"a statement new to the connection", [](Connection& c) { c.send_ahead(kFresh); },
       [](Connection& c) { return texts(c.query(kFresh)); }, {"neu"}, false, 1},
      {"nothing sent ahead", [](Connection&) {}, [&](Connection& c) { return echo(c, "vier"); }, {"vier"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(query(*db, kEcho, {text("warm")})), Texts{"warm"});  // prepared, and just used
    std::thread::id loop, answered;
    int runs = 0;
    auto read = [&](Connection& conn) {
      ++runs;
      Texts out = c.read(conn);
      answered = std::this_thread::get_id();
      return out;
    };
    auto run = [&]() -> Task<Texts> {
      loop = std::this_thread::get_id();
      co_return co_await db->with_reads_ahead(c.send, read);
    };
    EXPECT_EQ(sync(run()), c.answer);
    const bool on_loop = !is_sqlite() && c.on_loop;
    EXPECT_EQ(answered == loop, on_loop);
    EXPECT_EQ(runs, is_sqlite() ? 1 : c.runs);
  }
  // A failure of a read sent ahead reaches the caller, and the connection
  // answers for itself afterwards.
  auto send = [](Connection& c) { c.send_ahead(kOverflow, {int64(std::numeric_limits<std::int64_t>::min())}); };
  auto fail = [](Connection& c) { return texts(c.query(kOverflow, {int64(std::numeric_limits<std::int64_t>::min())})); };
  for (int i = 0; i < 2; ++i) KW_EXPECT_DB_ERROR(sync(db->with_reads_ahead(send, fail)), DbError::Kind::Sql);
  EXPECT_EQ(texts(query(*db, kEcho, {text("danach")})), Texts{"danach"});
  // So does a read refused before it is sent, after one that went out: the
  // connection keeps serving reads on the loop.
  const std::string with_nul("ab\0c", 4);
  auto refused = [&](Connection& c) {
    c.send_ahead(kEcho, {text("eins")});
    c.send_ahead(kEcho, {text(with_nul)});
  };
  auto ask_both = [&](Connection& c) {
    Texts out = echo(c, "eins");
    out.push_back(texts(c.query(kEcho, {text(with_nul)})).at(0));
    return out;
  };
  KW_EXPECT_DB_ERROR(sync(db->with_reads_ahead(refused, ask_both)), DbError::Kind::Sql);
  std::thread::id loop, answered;
  auto again = [&]() -> Task<Texts> {
    loop = std::this_thread::get_id();
    auto send_one = [](Connection& c) { c.send_ahead(kEcho, {text("wieder")}); };
    auto read_one = [&](Connection& c) {
      answered = std::this_thread::get_id();
      return echo(c, "wieder");
    };
    auto reading = db->with_reads_ahead(send_one, read_one);
    co_return co_await std::move(reading);
  };
  EXPECT_EQ(sync(again()), Texts{"wieder"});
  EXPECT_EQ(answered == loop, !is_sqlite());
}

// Only PostgreSQL's reads wait on the loop.
class LoopReads : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Backends, LoopReads, ::testing::Values(Backend::Postgres), param_name);

// A server that does not answer reads sent ahead fails them at the wait
// limit, and the loop that waits goes on serving meanwhile.
TEST_P(LoopReads, AReadAheadThatGetsNoAnswerFailsAtTheLimitWithoutHoldingTheLoop) {
  static constexpr Sql kSleep{"SELECT CAST(pg_sleep($1) AS TEXT) AS v"};
  auto slow = sync(Db::connect(scratch().url(), std::chrono::milliseconds(300)));
  handles_.push_back(slow);
  auto sleep_for = [](double seconds) {
    return [seconds](Connection& c) { c.send_ahead(kSleep, {real(seconds)}); };
  };
  auto read_for = [](double seconds) {
    return [seconds](Connection& c) { return texts(c.query(kSleep, {real(seconds)})); };
  };
  // Prepared on the connection and just used, so the next read goes on the loop.
  sync(slow->with_reads_ahead(sleep_for(0), read_for(0)));
  bool ticked_while_waiting = false, failed = false;
  auto waiting = [&]() -> Task<void> {
    try {
      co_await slow->with_reads_ahead(sleep_for(20), read_for(20));
    } catch (const DbError&) {
      failed = true;
    }
  };
  auto ticking = [&]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    ticked_while_waiting = !failed;
  };
  const auto start = std::chrono::steady_clock::now();
  sync(runtime::both(waiting(), ticking()));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(ticked_while_waiting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The connection given up is not handed out again.
  EXPECT_EQ(sync(slow->with_reads_ahead(sleep_for(0), read_for(0))), std::vector<std::string>{""});
}

TEST_P(DbBinding, UniqueViolationsAreRecognisableAndForeignKeyFailuresAreNot) {
  sync(create_staff_user(*db, "u-1", "alice", "hash", "2024-01-01T00:00:00Z"));
  sync(db->create_group("g-1", "7a", "u-1", "2024-01-01T00:00:00Z"));

  struct Case {
    const char* name;
    std::function<void()> run;
    bool unique;
  };
  const Case cases[] = {
      {"same user id", [&] { sync(create_staff_user(*db, "u-1", "bob", "hash", "t")); }, true},
      {"same name in other letter case", [&] { sync(create_staff_user(*db, "u-2", "ALICE", "hash", "t")); }, true},
      {"same group id", [&] { sync(db->create_group("g-1", "7b", "u-1", "t")); }, true},
      {"group of an unknown creator", [&] { sync(db->create_group("g-2", "7b", "nobody", "t")); }, false},
      {"code of an unknown group",
       [&] { sync(db->create_invite_code("AAAA1111", "g-404", "u-1", "t", {}, {}, "shared", "")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbError e = KW_EXPECT_DB_ERROR(c.run(), DbError::Kind::Sql);
    EXPECT_EQ(e.is_unique_violation(), c.unique) << e.message();
    EXPECT_EQ(is_foreign_key_violation(e), !c.unique) << e.message();
  }
}

}  // namespace
}  // namespace kw::test
