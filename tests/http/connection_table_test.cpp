#include "http/connection_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {
namespace {

using http::ConnectionTable;

// Names the places and remembers which of them gave way, in order.
class Places {
 public:
  explicit Places(ConnectionTable::Limits limits) : table(limits) {}

  struct Place : ConnectionTable::Place {
    Place(std::string n, std::vector<std::string>* log) : name(std::move(n)), displaced(log) {}
    void displace() override { displaced->push_back(name); }
    std::string name;
    std::vector<std::string>* displaced;
  };

  // True when admitted.
  bool enter(const std::string& name, std::optional<std::string> client = std::nullopt) {
    auto p = std::make_shared<Place>(name, &displaced);
    if (!table.enter(*p, client)) return false;
    places[name] = p;
    return true;
  }
  void wait(const std::string& name) { table.wait(*places.at(name)); }
  bool work(const std::string& name) { return table.work(*places.at(name)); }
  void leave(const std::string& name) {
    table.leave(*places.at(name));
    places.erase(name);
  }

  ConnectionTable table;
  std::map<std::string, std::shared_ptr<Place>> places;
  std::vector<std::string> displaced;
};

using Names = std::vector<std::string>;

// At the budget a newcomer takes the place of the oldest connection that
// waits for a request head, silent or idle between requests; one serving a
// request or taken over never gives way, and without a waiting one the
// newcomer is refused.
TEST(ConnectionTable, AtTheBudgetTheOldestWaitingGivesWay) {
  Places t({.budget = 4});
  for (const char* name : {"serving", "taken", "silent", "idle"}) ASSERT_TRUE(t.enter(name));
  // All wait for a head from their start; three of them have sent one.
  for (const char* name : {"serving", "taken", "idle"}) ASSERT_TRUE(t.work(name));
  t.table.hold(*t.places.at("taken"));
  t.wait("idle");  // answered, it waits for the next request
  ASSERT_TRUE(t.enter("n1"));
  ASSERT_TRUE(t.enter("n2"));
  EXPECT_EQ(t.displaced, (Names{"silent", "idle"}));
  ASSERT_TRUE(t.work("n1"));
  ASSERT_TRUE(t.work("n2"));
  EXPECT_FALSE(t.enter("n3"));  // "serving", "taken" and the newcomers: none waits
  EXPECT_EQ(t.table.held(), 4u);
  t.wait("n2");
  t.wait("n1");
  ASSERT_TRUE(t.enter("n4"));
  EXPECT_EQ(t.displaced.back(), "n1");
  // A place that gave way learns it when its head comes, and is not served.
  EXPECT_FALSE(t.work("n1"));
  EXPECT_TRUE(t.work("n2"));
  t.leave("n1");
  EXPECT_EQ(t.table.held(), 4u);
  // Its answer sent, the one that was serving waits and may give way.
  t.wait("serving");
  ASSERT_TRUE(t.enter("n5"));
  EXPECT_EQ(t.displaced.back(), "serving");
  t.leave("taken");
  ASSERT_TRUE(t.enter("n6"));  // a free place: nobody gives way
  EXPECT_EQ(t.displaced.size(), 4u);
}

// A client at its share makes room among its own connections only, even
// when another client's connection is older; what no share counts (a
// trusted proxy) is bound only by the budget.
TEST(ConnectionTable, AClientAtItsShareDisplacesOnlyItsOwn) {
  Places t({.budget = 8, .share = 2});
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  ASSERT_TRUE(t.enter("b1", b));
  ASSERT_TRUE(t.enter("a1", a));
  ASSERT_TRUE(t.enter("a2", a));
  ASSERT_TRUE(t.enter("a3", a));
  EXPECT_EQ(t.displaced, (Names{"a1"}));
  // Both of the client's places are serving: refused, though the budget has room.
  ASSERT_TRUE(t.work("a2"));
  ASSERT_TRUE(t.work("a3"));
  EXPECT_FALSE(t.enter("a4", a));
  EXPECT_EQ(t.displaced, (Names{"a1"}));
  ASSERT_TRUE(t.enter("b2", b));
  ASSERT_TRUE(t.work("b2"));
  for (const char* name : {"p1", "p2", "p3", "p4"}) {
    ASSERT_TRUE(t.enter(name));
    ASSERT_TRUE(t.work(name));
  }
  EXPECT_EQ(t.table.held(), 8u);
  // At the budget the oldest waiting of all gives way, whoever comes.
  ASSERT_TRUE(t.enter("p5"));
  EXPECT_EQ(t.displaced, (Names{"a1", "b1"}));
  // A client whose places have all gone starts afresh.
  t.leave("a2");
  t.leave("a3");
  ASSERT_TRUE(t.enter("a5", a));
  ASSERT_TRUE(t.enter("a6", a));
  ASSERT_TRUE(t.work("a5"));
  ASSERT_TRUE(t.work("a6"));
  EXPECT_FALSE(t.enter("a7", a));
  t.wait("p1");
  ASSERT_TRUE(t.enter("c1", "192.0.2.3"));
  EXPECT_EQ(t.displaced, (Names{"a1", "b1", "p1"}));
}

TEST(ConnectionTable, PressureBeginsPastHalfTheBudget) {
  Places t({.budget = 4});
  ASSERT_TRUE(t.enter("a"));
  ASSERT_TRUE(t.enter("b"));
  EXPECT_FALSE(t.table.pressed());
  ASSERT_TRUE(t.enter("c"));
  EXPECT_TRUE(t.table.pressed());
  t.leave("c");
  EXPECT_FALSE(t.table.pressed());
  EXPECT_FALSE(Places({}).table.pressed());
}

}  // namespace
}  // namespace kw::test
