// The group and invite-code API through the full route table, on both
// backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "api/groups.hpp"
#include "api/router.hpp"
#include "db/postgres.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"

namespace kw::test::api_groups {
using namespace kw::api;
using namespace kw::api::groups;
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The order matters as much as the names. Tests compare this list with the keys of a reply by
// vector equality, so a key that is added, dropped, renamed or moved fails them.
const std::vector<std::string> kInviteKeys = {"code",      "group_id", "created_by",     "created_at",     "expires_at",
                                              "max_uses",  "use_count", "revoked",       "kind",           "label",
                                              "bound_nickname", "bound_avatar_id", "online"};

// The length test is needed beside the alphabet test: for an empty string find_first_not_of also
// returns npos, so without it an empty code would pass.
bool is_code(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of(kw::auth::service::kInviteCodeAlphabet) == std::string::npos;
}

// Two teachers and an admin are the smallest cast that shows the ownership rule: Kim usually owns
// the group, Ole is the stranger who must be refused, and Ada may act on a group she did not
// create.
class GroupApi : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure inside ApiTest::SetUp only returns from that function, not from this
    // one. Without this check the lines below would go on to use a state and a database that may
    // not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    service = std::make_unique<http::Service>(router_with_web(state, std::nullopt, std::nullopt));
    kim = add_account("Kim", {"teacher"});
    ole = add_account("Ole", {"teacher"});
    ada = add_account("Ada", {"admin"});
    kim_token = staff_session(kim, "Kim", "teacher");
    ole_token = staff_session(ole, "Ole", "teacher");
    ada_token = staff_session(ada, "Ada", "admin");
  }

  // GoogleTest's ASSERT macros need a function that returns void, so a wrong status is only
  // recorded here and the test goes on with whatever the body holds. Use this helper where
  // creation must succeed; the tests of refusals post directly.
  Json create_group(const std::string& token, const std::string& name = "7b") {
    auto a = post_json("/api/groups", Json{{"name", name}}.dump(), bearer(token));
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  test::Answer patch_json(std::string target, std::string body, test::HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return call("PATCH", std::move(target), std::move(headers), std::move(body));
  }
  test::Answer invites(const std::string& group, const std::string& token) {
    return call("GET", "/api/groups/" + group + "/invite-codes", bearer(token));
  }
  // Expects success, as create_group does, and returns the array of new codes. A batch that should
  // be refused has to go through post_json instead, or the status check here fails the test.
  Json batch(const std::string& group, const std::string& token, Json body) {
    auto a = post_json("/api/groups/" + group + "/invite-codes/batch", body.dump(), bearer(token));
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  // The stored rows of a group, as a comparable text.
  std::string stored(const std::string& group) {
    // This reads the store directly and not through the API, so a before-and-after comparison
    // shows a code that was added, revoked, relabelled or used, as well as a change of order. A
    // row reads like "ABCD2345 active Mia 0". Expiry, limit and binding are not part of the text.
    std::string out;
    for (const auto& r : sync(db->list_invite_codes(group)))
      out += r.code + (r.revoked ? " revoked " : " active ") + r.label + " " + std::to_string(r.use_count) + "\n";
    return out;
  }

  // The first three hold account ids, which tests compare with created_by; the others hold the
  // session tokens that go into bearer(). SetUp fills all six.
  std::string kim, ole, ada, kim_token, ole_token, ada_token;
};
KW_BOTH_BACKENDS(GroupApi);

TEST_P(GroupApi, ACreatedGroupCarriesItsClassCodeAndListsNewestFirst) {
  auto empty = call("GET", "/api/groups", bearer(kim_token));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");

  auto g = create_group(kim_token, "  Klasse 7b  ");
  std::vector<std::string> keys;
  // The ordered JSON type keeps the members as they arrived, so this check covers their sequence
  // too. The default nlohmann type would sort them by name and hide a change of order.
  for (auto& [k, v] : g.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_by", "created_at", "class_code"}));
  EXPECT_EQ(g["name"], "Klasse 7b");
  EXPECT_EQ(g["created_by"], kim);
  EXPECT_TRUE(is_code(g["class_code"])) << g;
  EXPECT_EQ(std::string(g["id"]).size(), 36u);
  EXPECT_TRUE(std::string(g["created_at"]).ends_with("+00:00"));
  auto code = sync(db->get_invite_code(g["class_code"]));
  EXPECT_EQ(code->created_at, g["created_at"]) << "group and class code share their time";

  // The same name as the trimmed first one is accepted, so names need not be unique. Ole's group
  // then shows the filter: it is missing from Kim's two and counted in Ada's three.
  auto again = create_group(kim_token, "Klasse 7b");
  create_group(ole_token, "8a");
  auto mine = call("GET", "/api/groups", bearer(kim_token)).json();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["id"], again["id"]);
  // The whole object is compared, so the list has to give the older group exactly as its creation
  // reply did, class code included.
  EXPECT_EQ(mine[1], g);
  EXPECT_EQ(call("GET", "/api/groups", bearer(ada_token)).json().size(), 3u) << "an admin sees every group";
}

TEST_P(GroupApi, GroupNamesAreCountedInCharacters) {
  std::string eighty, eighty_one;
  // In UTF-8 this letter takes two bytes, so the name of 80 characters is 160 bytes long. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 80; ++i) eighty += "\u00e4";
  eighty_one = eighty + "\u00e4";
  EXPECT_EQ(post_json("/api/groups", Json{{"name", eighty}}.dump(), bearer(kim_token)).status, 200u);
  // One character too many, no characters, and only blanks. The last holds U+3000, a space outside
  // ASCII, so trimming has to know Unicode white space for the name to come out empty.
  for (const auto& name : {eighty_one, std::string(""), std::string(" \u3000 ")}) {
    auto a = post_json("/api/groups", Json{{"name", name}}.dump(), bearer(kim_token));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.error(), "group name must be 1\u201380 characters");
  }
}

// A body that cannot be read is refused before any session check.
TEST_P(GroupApi, UnreadableBodiesAreRefusedBeforeTheGuard) {
  struct Case {
    std::string target;
    std::string method;
    std::string body;
    unsigned status;
  };
  // The two statuses separate two failures: text that is not JSON gives 400, while valid JSON with
  // a missing field or a wrong type gives 422. A number in quotes, a fraction and a null count as
  // wrong types for the fields tried here.
  const Case cases[] = {
      {"/api/groups", "POST", "{}", 422},
      {"/api/groups", "POST", R"({"name":5})", 422},
      {"/api/groups", "POST", "not json", 400},
      {"/api/groups/g/invite-codes", "POST", R"({"max_uses":"3"})", 422},
      {"/api/groups/g/invite-codes", "POST", R"({"max_uses":2.5})", 422},
      {"/api/groups/g/invite-codes/batch", "POST", R"({"count":null})", 422},
      {"/api/groups/g/invite-codes/batch", "POST", R"({"count":2,"labels":[1]})", 422},
      {"/api/invite-codes/ABCD2345", "PATCH", "{}", 422},
      {"/api/invite-codes/ABCD2345", "PATCH", R"({"label":null})", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // No authorization header is sent, so a guard that ran first would answer 401. The group and
    // the code in the targets are never created by this test either, yet the body's error is what
    // comes back.
    auto a = call(c.method, c.target, {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // These refusals are plain text and not the JSON error object, which is why the test does not
    // read error() here.
    EXPECT_THAT(a.content_type, HasSubstr("text/plain"));
  }
}

TEST_P(GroupApi, EveryRouteWantsATeacherOrAdmin) {
  std::string group = create_group(kim_token)["id"];
  std::string code = create_group(kim_token)["class_code"];
  // None of these routes is given a body. On a route that reads one, the unreadable body would be
  // answered before the guard and the expected 401 would not appear.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/groups"},
      {"POST", "/api/groups/" + group + "/class-code/regenerate"},
      {"GET", "/api/groups/" + group + "/invite-codes"},
      {"POST", "/api/invite-codes/" + code + "/revoke"},
  };
  std::string pupil = pupil_session();
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(method, target).status, 401u);
    // A pupil's live session gets the same 401 as no session, not a 403, and a text saying who may
    // enter.
    auto a = call(method, target, bearer(pupil));
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.error(), "Dieser Bereich ist nur f\u00fcr angemeldete Lehrkr\u00e4fte und Admins.");
  }
  // The revoke route was called twice above, without a token and as a pupil. The code still being
  // active shows that the refusal came before the write.
  EXPECT_FALSE(sync(db->get_invite_code(code))->revoked);
}

// Teacher B reaches nothing of teacher A's group, and changes nothing of it.
TEST_P(GroupApi, AnotherTeachersGroupIsRefusedOnEveryRouteAndStaysAsItWas) {
  auto g = create_group(kim_token);
  std::string group = g["id"];
  std::string class_code = g["class_code"];
  std::string indi = batch(group, kim_token, Json{{"count", 1}, {"labels", {"Mia"}}})[0]["code"];
  // Taken after the setup and before Ole's first request, so a difference later on can only come
  // from the refused calls.
  const std::string before = stored(group);

  struct Route {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  // The bodies are well formed and the codes exist, so ownership is the one reason left to refuse.
  // The last two entries cover both kinds of code, since revoking a class code has the extra
  // effect of making a successor.
  const Route routes[] = {
      {"GET", "/api/groups/" + group + "/invite-codes", std::nullopt},
      {"POST", "/api/groups/" + group + "/invite-codes", R"({"kind":"individual"})"},
      {"POST", "/api/groups/" + group + "/invite-codes/batch", R"({"count":3})"},
      {"POST", "/api/groups/" + group + "/class-code/regenerate", std::nullopt},
      {"PATCH", "/api/invite-codes/" + indi, R"({"label":"Ole war hier"})"},
      {"POST", "/api/invite-codes/" + indi + "/revoke", std::nullopt},
      {"POST", "/api/invite-codes/" + class_code + "/revoke", std::nullopt},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    test::HeaderList h = bearer(ole_token);
    if (r.body) h.emplace_back("content-type", "application/json");
    auto a = call(r.method, r.target, h, r.body);
    EXPECT_EQ(a.status, 403u) << a.body;
    EXPECT_EQ(a.body, R"({"error":"not your group"})");
  }
  EXPECT_EQ(stored(group), before);
  EXPECT_EQ(call("GET", "/api/groups", bearer(ole_token)).body, "[]");

  // This has to follow the comparison with the earlier rows, because it succeeds and changes one
  // of them.
  EXPECT_EQ(call("POST", "/api/invite-codes/" + indi + "/revoke", bearer(ada_token)).status, 200u)
      << "an admin acts on every group";
}

TEST_P(GroupApi, UnknownGroupsAndCodesAreNotFound) {
  // The blank entries decode to "  " and "- -". Group ids are trimmed, and codes lose blanks and
  // hyphens, so both end up empty and must be answered as not found like an unknown name. The
  // caller is an admin, so no ownership refusal can come first.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/groups/nope/class-code/regenerate", "group not found"},
      {"/api/groups/%20%20/class-code/regenerate", "group not found"},
      {"/api/invite-codes/ZZZZ9999/revoke", "invite code not found"},
      {"/api/invite-codes/-%20-/revoke", "invite code not found"},
  };
  for (const auto& [target, message] : cases) {
    auto a = call("POST", target, bearer(ada_token));
    EXPECT_EQ(a.status, 404u) << target;
    EXPECT_EQ(a.error(), message);
  }
}

TEST_P(GroupApi, RegenerateRevokesTheClassCodeAndMintsAFreshOne) {
  auto g = create_group(kim_token);
  std::string group = g["id"];
  std::string old_code = g["class_code"];
  // The encoded blanks around the id check that the path segment is trimmed before the lookup.
  auto a = call("POST", "/api/groups/%20" + group + "%20/class-code/regenerate", bearer(ada_token));
  ASSERT_EQ(a.status, 200u) << a.body;
  auto r = a.json();
  EXPECT_NE(r["class_code"], old_code);
  EXPECT_TRUE(is_code(r["class_code"]));
  for (const char* k : {"id", "name", "created_by", "created_at"}) EXPECT_EQ(r[k], g[k]) << k;
  EXPECT_TRUE(sync(db->get_invite_code(old_code))->revoked);
  // Here the new code belongs to whoever asked for it, Ada, although Kim made the group. A code
  // minted by a list goes to the group's creator instead.
  EXPECT_EQ(sync(db->get_invite_code(r["class_code"]))->created_by, ada) << "made by the caller";

  // Without an active class code, regenerate simply gives one.
  sync(db->revoke_invite_code(r["class_code"]));
  auto again = call("POST", "/api/groups/" + group + "/class-code/regenerate", bearer(kim_token)).json();
  EXPECT_TRUE(is_code(again["class_code"]));
  EXPECT_EQ(sync(db->get_active_shared_code(group))->code, again["class_code"]);
}

TEST_P(GroupApi, ListingMintsAMissingClassCodeForTheGroupsCreator) {
  auto g = create_group(kim_token);
  std::string group = g["id"];
  // Revoked in the store and not over the API, because the revoke route makes a successor at once
  // and would leave nothing for the list to mint.
  sync(db->revoke_invite_code(g["class_code"]));
  auto listed = call("GET", "/api/groups", bearer(ada_token)).json();
  std::string fresh = listed[0]["class_code"];
  EXPECT_NE(fresh, g["class_code"]);
  EXPECT_EQ(sync(db->get_invite_code(fresh))->created_by, kim);
  // The second list must show the code the first one made. This proves that it was stored, and
  // that a list mints only when no active class code is found.
  EXPECT_EQ(call("GET", "/api/groups", bearer(kim_token)).json()[0]["class_code"], fresh);

  auto codes = invites(group, kim_token).json();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0]["code"], fresh) << "newest first, revoked ones included";
  EXPECT_EQ(codes[1]["revoked"], true);

  // The code list mints a missing class code as well, and lists it.
  sync(db->revoke_invite_code(fresh));
  auto relisted = invites(group, ada_token).json();
  // The three are the original code, the one minted by the group list, and the one minted by this
  // request. The new one is already in the reply, so the minting happens before the rows are read.
  ASSERT_EQ(relisted.size(), 3u) << relisted;
  auto minted = sync(db->get_active_shared_code(group));
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->created_by, kim);
  EXPECT_EQ(relisted[0]["code"], minted->code);
  EXPECT_EQ(relisted[0]["revoked"], false);
}

TEST_P(GroupApi, IssuingOneCodeChecksItsFieldsInOrder) {
  std::string group = create_group(kim_token)["id"];
  const std::string target = "/api/groups/" + group + "/invite-codes";
  // One character over the limit of 40.
  const std::string long_label(41, 'x');
  struct Case {
    Json body;
    std::string error;
  };
  // Several bodies break more than one rule, and the error shows which is checked first: kind,
  // then label, then the range of max_uses, then the rules for the kind. So 0 on an individual
  // code is out of range, while 1 is in range and refused for the kind. 2147483648 is one above
  // the largest signed 32-bit value; it is sent for a shared code, yet the range error comes
  // before the one about the existing class code.
  const Case refused[] = {
      {Json::object(), "class already has a Klassencode; use regenerate"},
      {Json{{"kind", "team"}, {"label", long_label}}, "kind must be 'shared' or 'individual'"},
      {Json{{"kind", "individual"}, {"label", long_label}, {"max_uses", 0}}, "label must be at most 40 characters"},
      {Json{{"kind", "individual"}, {"max_uses", 0}}, "max_uses must be >= 1"},
      {Json{{"kind", "individual"}, {"max_uses", 1}}, "individual codes do not use max_uses"},
      {Json{{"max_uses", 2147483648LL}}, "max_uses must be at most 2147483647"},
      {Json{{"kind", "individual"}, {"max_uses", 9223372036854775807LL}}, "max_uses must be at most 2147483647"},
      {Json{{"kind", "individual"}, {"expires_at", "morgen"}},
       "expires_at must be an RFC 3339 date-time with offset, such as 2024-03-05T08:15:30+01:00"},
      {Json{{"kind", "individual"}, {"expires_at", "2024-03-05T08:15:30"}},
       "expires_at must be an RFC 3339 date-time with offset, such as 2024-03-05T08:15:30+01:00"},
  };
  const std::string before = stored(group);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    auto a = post_json(target, c.body.dump(), bearer(kim_token));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(stored(group), before);

  // The kind is trimmed and lower-cased, and a null max_uses counts as not given, so the
  // individual code gets its fixed limit of 1. The expiry comes back with its +01:00 offset, not
  // converted to UTC.
  auto a = post_json(target, R"({"kind":" Individual ","expires_at":"2030-01-01T00:00:00+01:00","max_uses":null})",
                     bearer(kim_token));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.keys(), kInviteKeys);
  auto r = a.json();
  EXPECT_TRUE(is_code(r["code"]));
  EXPECT_EQ(r["group_id"], group);
  EXPECT_EQ(r["created_by"], kim);
  EXPECT_EQ(r["expires_at"], "2030-01-01T00:00:00+01:00");
  EXPECT_EQ(r["max_uses"], 1);
  EXPECT_EQ(r["use_count"], 0);
  EXPECT_EQ(r["revoked"], false);
  EXPECT_EQ(r["kind"], "individual");
  EXPECT_EQ(r["label"], "");
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(invites(group, kim_token).json()[0], r) << "the reply is what the list shows";

  // The body may also be an array whose fields are read by position, here with the expiry first
  // and the kind last. An empty expiry passes, although "morgen" was refused above as no
  // date-time.
  auto blank = post_json(target, R"(["",null,"individual"])", bearer(kim_token));
  ASSERT_EQ(blank.status, 200u) << blank.body;
  EXPECT_EQ(blank.json()["expires_at"], "") << "an empty expiry is stored as sent";

  // A shared code with a limit, once the group has no class code.
  sync(db->revoke_invite_code(sync(db->get_active_shared_code(group))->code));
  // No kind is given, so it is a shared code, allowed now that the class code is gone. The limit
  // is the largest one accepted, and reading it back from the store shows that the column holds it
  // on both backends.
  auto shared = post_json(target, R"({"max_uses":2147483647})", bearer(kim_token));
  ASSERT_EQ(shared.status, 200u) << shared.body;
  EXPECT_EQ(shared.json()["max_uses"], 2147483647);
  EXPECT_EQ(sync(db->get_invite_code(shared.json()["code"]))->max_uses, 2147483647);
}

TEST_P(GroupApi, ABatchChecksCountAndLabelsThenIssuesOneByOne) {
  // A refused batch has still given the group its class code.
  auto g = create_group(kim_token);
  std::string group = g["id"];
  sync(db->revoke_invite_code(g["class_code"]));
  const std::string target = "/api/groups/" + group + "/invite-codes/batch";
  // The values just outside the range of 1 to 60, and a negative one. Ole gets 403 for the same
  // bodies that give Ada 400, so ownership is checked before the count.
  for (int count : {0, 61, -1}) {
    auto a = post_json(target, Json{{"count", count}}.dump(), bearer(ole_token));
    EXPECT_EQ(a.status, 403u);
    a = post_json(target, Json{{"count", count}}.dump(), bearer(ada_token));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.error(), "count must be 1\u201360");
  }
  // Ada's first refused batch minted this code, as Ole's was stopped before that step. It belongs
  // to the caller, unlike one minted by a list.
  auto minted = sync(db->get_active_shared_code(group));
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->created_by, ada);

  auto too_many = post_json(target, R"({"count":2,"labels":["a","b","c"]})", bearer(kim_token));
  EXPECT_EQ(too_many.status, 400u);
  EXPECT_EQ(too_many.error(), "labels length must not exceed count");

  // Fewer labels than codes are allowed: the one label is trimmed and goes to the first code, and
  // the other two get empty labels.
  auto three = batch(group, kim_token, Json{{"count", 3}, {"labels", {" x "}}});
  ASSERT_EQ(three.size(), 3u);
  const std::string labels[] = {"x", "", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i]["label"], labels[i]);
    EXPECT_EQ(three[i]["kind"], "individual");
    EXPECT_EQ(three[i]["max_uses"], 1);
    EXPECT_TRUE(three[i]["expires_at"].is_null());
    // The batch takes its time once, so its codes cannot be told apart by created_at.
    EXPECT_EQ(three[i]["created_at"], three[0]["created_at"]);
  }

  // The count and the number of labels are fine, so issuing starts. "first" is stored, the second
  // label of 41 characters stops the loop, and "z" is never reached. The reply is a 400 although
  // one code now exists, so a client that repeats the request adds another.
  auto failing = post_json(target, Json{{"count", 3}, {"labels", {"first", std::string(41, 'y'), "z"}}}.dump(),
                           bearer(kim_token));
  EXPECT_EQ(failing.status, 400u);
  EXPECT_EQ(failing.error(), "label must be at most 40 characters");
  auto listed = invites(group, kim_token).json();
  int firsts = 0, zs = 0;
  for (const auto& c : listed) firsts += c["label"] == "first", zs += c["label"] == "z";
  EXPECT_EQ(firsts, 1) << "the code before the failure stays";
  EXPECT_EQ(zs, 0);
  // The upper edge of the range is accepted.
  EXPECT_EQ(batch(group, kim_token, Json{{"count", 60}}).size(), 60u);
}

TEST_P(GroupApi, RelabelAndRevokeFindTheCodeAsTyped) {
  std::string group = create_group(kim_token)["id"];
  std::string code = batch(group, kim_token, Json{{"count", 1}})[0]["code"];
  std::string typed;
  // Builds the code as a person might type it: lower case, with an encoded blank before the third
  // character and a hyphen before the fifth. ABCD2345 becomes ab%20cd-2345.
  for (std::size_t i = 0; i < code.size(); ++i)
    typed += (i == 2 ? "%20" : i == 4 ? "-" : "") + std::string(1, static_cast<char>(std::tolower(code[i])));

  auto a = patch_json("/api/invite-codes/" + typed, R"({"label":"  Mia  "})", bearer(kim_token));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.keys(), kInviteKeys);
  EXPECT_EQ(a.json()["label"], "Mia");
  // A label of blanks is trimmed to nothing, which is how a label is cleared. Leaving the field
  // out or sending null is refused as unreadable.
  EXPECT_EQ(patch_json("/api/invite-codes/" + code, R"({"label":"   "})", bearer(kim_token)).json()["label"], "");
  auto long_label = patch_json("/api/invite-codes/" + code, Json{{"label", std::string(41, 'x')}}.dump(),
                               bearer(kim_token));
  EXPECT_EQ(long_label.status, 400u);

  auto first = call("POST", "/api/invite-codes/" + typed + "/revoke", bearer(kim_token));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json()["revoked"], true);
  // The first call used the typed form and this one the stored form. Equal bodies show that both
  // find the same row and that the second revoke changes nothing in the answer.
  auto second = call("POST", "/api/invite-codes/" + code + "/revoke", bearer(kim_token));
  EXPECT_EQ(second.body, first.body) << "revoking twice answers the same";
  EXPECT_EQ(patch_json("/api/invite-codes/" + code, R"({"label":"still"})", bearer(kim_token)).json()["label"],
            "still")
      << "a revoked code can be relabelled";
}

TEST_P(GroupApi, RevokingAClassCodeMakesItsSuccessorAtOnce) {
  auto g = create_group(kim_token);
  std::string group = g["id"];
  auto a = call("POST", "/api/invite-codes/" + std::string(g["class_code"]) + "/revoke", bearer(ada_token));
  ASSERT_EQ(a.status, 200u) << a.body;
  // The reply describes the code that was revoked, not its successor. A client finds the new one
  // through the group list.
  EXPECT_EQ(a.json()["code"], g["class_code"]);
  EXPECT_EQ(a.json()["kind"], "shared");
  auto active = sync(db->get_active_shared_code(group));
  ASSERT_TRUE(active);
  EXPECT_NE(active->code, g["class_code"]);
  // Ada did the revoking, yet the successor is Kim's. Regenerate differs here, as it records the
  // caller.
  EXPECT_EQ(active->created_by, kim) << "made for the revoked code's creator";
  EXPECT_EQ(call("GET", "/api/groups", bearer(kim_token)).json()[0]["class_code"], active->code);
}

TEST_P(GroupApi, RevokingABoundCodeEndsItsSession) {
  std::string group = create_group(kim_token)["id"];
  std::string code = batch(group, kim_token, Json{{"count", 1}})[0]["code"];
  // The session is opened and bound by hand, without the sign-in route. The store is given the
  // token's digest and not the token, and online depends on that digest leading to a live session.
  std::string pupil = state.auth->create_student_session("Mia", "c", group, code);
  ASSERT_TRUE(sync(db->bind_individual_session(code, "", kw::auth::service::token_digest(pupil), "Mia", "c")));
  EXPECT_EQ(invites(group, kim_token).json()[0]["online"], true);

  auto a = call("POST", "/api/invite-codes/" + code + "/revoke", bearer(kim_token));
  ASSERT_EQ(a.status, 200u) << a.body;
  auto r = a.json();
  EXPECT_EQ(r["revoked"], true);
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(r["bound_nickname"], "Mia");
  // Revoking reaches past the code's row: the pupil's own token stops working at once. The
  // nickname stays on the code, so staff can still see who used it.
  EXPECT_EQ(call("GET", "/api/auth/me", bearer(pupil)).status, 401u);
  EXPECT_EQ(sync(db->get_invite_code(code))->active_token, "");
  EXPECT_EQ(invites(group, kim_token).json()[0], r);
}

// A list that finds every class code in place writes nothing, so it answers
// beside a writer that holds the write lock (SQLite: a transaction begun for
// writing; PostgreSQL: the codes locked against every writer, not readers).
TEST_P(GroupApi, ListsThatFindTheirClassCodesAnswerBesideAWriter) {
  std::string group = create_group(kim_token)["id"];
  batch(group, kim_token, Json{{"count", 2}});
  const std::string before = stored(group);
  // A second connection to the same scratch database, apart from the one the service uses. On a
  // shared connection the lock would not stand in the way of the lists.
  auto writer = is_sqlite() ? db::open_sqlite(db::SqliteOptions::parse(scratch().url()), std::chrono::seconds(10))
                            : db::open_postgres(scratch().url(), std::chrono::seconds(10));
  // The SQLite text comes first, then the PostgreSQL one. EXCLUSIVE mode conflicts with the lock
  // an insert or update takes but not with the one a plain SELECT takes, so a list that tried to
  // write would have to wait.
  static constexpr db::Sql kLockCodes{"SELECT 1", "LOCK TABLE invite_codes IN EXCLUSIVE MODE"};
  // The transaction must be open first: PostgreSQL allows LOCK TABLE only inside one and holds the
  // lock until it ends.
  writer->begin();
  writer->query(kLockCodes);
  for (const auto& token : {kim_token, ada_token}) {
    auto groups = call("GET", "/api/groups", bearer(token));
    EXPECT_EQ(groups.status, 200u) << groups.body;
    auto codes = invites(group, token);
    EXPECT_EQ(codes.status, 200u) << codes.body;
    // The class code and the two from the batch.
    EXPECT_EQ(codes.json().size(), 3u);
  }
  writer->rollback();
  EXPECT_EQ(stored(group), before);
}

// The staff lists, whole: every byte of both answers over rows of every
// shape (a revoked class code beside the active one, a use limit, an expiry,
// a bound code whose session is live and one whose session is gone, texts
// that need escaping), for the groups' creator and for an admin.
TEST_P(GroupApi, TheStaffListsAnswerEveryByteAsStored) {
  // The rows are written straight to the store with fixed ids, codes and times, because values
  // made by the API would differ on each run and could not be compared byte by byte. The +01:00
  // offset must survive unchanged.
  const std::string at = "2024-03-05T08:15:30+01:00";
  sync(db->create_group("g-7b", "Klasse 7b \u2013 \"J\u00f6rg's\" \\ Team", kim, at));
  // The groups are stored with falling dates, newest first. A list in reverse order of insertion
  // would therefore come out wrong, and only sorting by created_at gives the expected answer.
  sync(db->create_group("g-8a", "8a", kim, "2024-02-01T10:00:00+00:00"));
  sync(db->create_group("g-9c", "9c", ole, "2024-01-15T07:00:00+00:00"));
  auto code = [&](const char* c, const char* group, const std::string& by, const char* when,
                  std::optional<std::string> expires, std::optional<std::int64_t> max, const char* kind,
                  const char* label) { sync(db->create_invite_code(c, group, by, when, expires, max, kind, label)); };
  code("ALTCODE2", "g-7b", kim, "2024-03-01T00:00:00+00:00", std::nullopt, std::nullopt, "shared", "");
  ASSERT_TRUE(sync(db->revoke_invite_code("ALTCODE2")));
  code("KLASSE7B", "g-7b", kim, at.c_str(), std::nullopt, 25, "shared", "");
  // Three of the 25 uses are taken, which appears below as a use_count of 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sync(db->claim_shared_use("KLASSE7B")));
  code("EINZEL01", "g-7b", kim, "2024-03-06T09:00:00+00:00", std::nullopt, 1, "individual", "Tisch 1 \u2013 Fenster");
  code("EINZEL02", "g-7b", ada, "2024-03-06T09:00:01+00:00", "2030-01-01T00:00:00+00:00", 1, "individual", "");
  code("EINZEL03", "g-7b", kim, "2024-03-06T09:00:02+00:00", std::nullopt, 1, "individual", "");
  ASSERT_TRUE(sync(db->revoke_invite_code("EINZEL03")));
  code("KLASSE8A", "g-8a", kim, "2024-02-01T10:00:00+00:00", std::nullopt, std::nullopt, "shared", "");
  code("KLASSE9C", "g-9c", ole, "2024-01-15T07:00:00+00:00", std::nullopt, std::nullopt, "shared", "");
  // EINZEL01 is bound to a session that exists, EINZEL02 to the digest of a token that never had
  // one. Both show a use_count of 1 and a nickname, since binding counts as the use, but only the
  // first is online.
  std::string joerg = state.auth->create_student_session("J\u00f6rg", "c", "g-7b", std::string("EINZEL01"));
  ASSERT_TRUE(sync(db->bind_individual_session("EINZEL01", "", kw::auth::service::token_digest(joerg),
                                               "J\u00f6rg", "c")));
  ASSERT_TRUE(sync(db->bind_individual_session("EINZEL02", "", kw::auth::service::token_digest("gone"), "Ana", "b")));

  const std::string g7b = R"({"id":"g-7b","name":"Klasse 7b – \"Jörg's\" \\ Team","created_by":")" + kim +
                          R"(","created_at":"2024-03-05T08:15:30+01:00","class_code":"KLASSE7B"})";
  const std::string g8a = R"({"id":"g-8a","name":"8a","created_by":")" + kim +
                          R"(","created_at":"2024-02-01T10:00:00+00:00","class_code":"KLASSE8A"})";
  const std::string g9c = R"({"id":"g-9c","name":"9c","created_by":")" + ole +
                          R"(","created_at":"2024-01-15T07:00:00+00:00","class_code":"KLASSE9C"})";
  // Newest first by created_at, with revoked codes in their place among the others. A missing
  // expiry or limit is written as null, whereas an unset label, nickname or avatar is an empty
  // string.
  const std::string codes =
      R"([{"code":"EINZEL03","group_id":"g-7b","created_by":")" + kim +
      R"(","created_at":"2024-03-06T09:00:02+00:00","expires_at":null,"max_uses":1,"use_count":0,"revoked":true,)"
      R"("kind":"individual","label":"","bound_nickname":"","bound_avatar_id":"","online":false},)"
      R"({"code":"EINZEL02","group_id":"g-7b","created_by":")" + ada +
      R"(","created_at":"2024-03-06T09:00:01+00:00","expires_at":"2030-01-01T00:00:00+00:00","max_uses":1,)"
      R"("use_count":1,"revoked":false,"kind":"individual","label":"","bound_nickname":"Ana",)"
      R"("bound_avatar_id":"b","online":false},)"
      R"({"code":"EINZEL01","group_id":"g-7b","created_by":")" + kim +
      R"(","created_at":"2024-03-06T09:00:00+00:00","expires_at":null,"max_uses":1,"use_count":1,"revoked":false,)"
      R"("kind":"individual","label":"Tisch 1 – Fenster","bound_nickname":"Jörg","bound_avatar_id":"c",)"
      R"("online":true},)"
      R"({"code":"KLASSE7B","group_id":"g-7b","created_by":")" + kim +
      R"(","created_at":"2024-03-05T08:15:30+01:00","expires_at":null,"max_uses":25,"use_count":3,"revoked":false,)"
      R"("kind":"shared","label":"","bound_nickname":"","bound_avatar_id":"","online":false},)"
      R"({"code":"ALTCODE2","group_id":"g-7b","created_by":")" + kim +
      R"(","created_at":"2024-03-01T00:00:00+00:00","expires_at":null,"max_uses":null,"use_count":0,"revoked":true,)"
      R"("kind":"shared","label":"","bound_nickname":"","bound_avatar_id":"","online":false}])";
  const std::string rows_before = stored("g-7b") + stored("g-8a") + stored("g-9c");

  struct Case {
    std::string target;
    const std::string& token;
    std::string body;
  };
  // Each group has an active class code, so no list here needs to mint one; a minted code would
  // break the fixed bytes and the row comparison at the end.
  const Case cases[] = {
      {"/api/groups", kim_token, "[" + g7b + "," + g8a + "]"},
      {"/api/groups", ada_token, "[" + g7b + "," + g8a + "," + g9c + "]"},
      {"/api/groups", ole_token, "[" + g9c + "]"},
      {"/api/groups/g-7b/invite-codes", kim_token, codes},
      {"/api/groups/%20g-7b%20/invite-codes", ada_token, codes},
      {"/api/groups/g-8a/invite-codes", kim_token,
       R"([{"code":"KLASSE8A","group_id":"g-8a","created_by":")" + kim +
           R"(","created_at":"2024-02-01T10:00:00+00:00","expires_at":null,"max_uses":null,"use_count":0,)"
           R"("revoked":false,"kind":"shared","label":"","bound_nickname":"","bound_avatar_id":"","online":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = call("GET", c.target, bearer(c.token));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(stored("g-7b") + stored("g-8a") + stored("g-9c"), rows_before) << "reading changed no row";
}

// The lists go by the account as it stands, not by its session: what is
// read ahead for the session's role gives way to the role read, and a
// blocked account's reads end with its session; the connection they used
// answers the next request as its own.
TEST_P(GroupApi, TheStaffListsGoByTheAccountAsItStandsNow) {
  std::string kims = create_group(kim_token)["id"];
  std::string oles = create_group(ole_token)["id"];
  // Sorts the ids because this test asks which groups are visible and not in what order, and
  // generated ids have no order known beforehand.
  auto ids = [](const test::Answer& a) {
    EXPECT_EQ(a.status, 200u) << a.body;
    std::vector<std::string> out;
    for (const auto& g : a.json()) out.push_back(g["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both{kims, oles};
  std::sort(both.begin(), both.end());

  sync(set_user_role(*db, kim, "admin"));  // her session still says teacher
  EXPECT_EQ(ids(call("GET", "/api/groups", bearer(kim_token))), both);
  // Ada created no group, so once she counts as a teacher her list is empty, although her session
  // still says admin.
  sync(set_user_role(*db, ada, "teacher"));  // hers says admin
  EXPECT_EQ(ids(call("GET", "/api/groups", bearer(ada_token))), std::vector<std::string>{});
  // An admin-only route right after the list must refuse her by the current role as well, with the
  // text for a signed-in account that lacks the right.
  auto worlds = call("GET", "/api/career-worlds", bearer(ada_token));
  EXPECT_EQ(worlds.status, 401u);
  EXPECT_EQ(worlds.error(), "F\u00fcr diesen Bereich sind Admin-Rechte n\u00f6tig. Dieses Konto hat sie nicht.");

  ASSERT_TRUE(sync(set_user_blocked(*db, ole, true)));
  // The first request after the block is told why, with 403, and ends the session. The same token
  // is then unknown, so the repeat gets 401.
  auto blocked = invites(oles, ole_token);
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.error(), domain::sign_in::kAccountBlocked);
  EXPECT_EQ(invites(oles, ole_token).status, 401u) << "the session ends with the block";
  // Kim can read Ole's group only because she was made an admin above. The single code is the
  // group's class code, untouched by the refused requests.
  auto codes = invites(oles, kim_token);
  ASSERT_EQ(codes.status, 200u) << codes.body;
  ASSERT_EQ(codes.json().size(), 1u);
  EXPECT_EQ(codes.json()[0]["group_id"], oles);
}

TEST(GroupErrors, MapToTheirStatusesAndHideStoreFailures) {
  using domain::groups::GroupError;
  using kw::auth::service::AuthError;
  // The errors from the sign-in side do not share one status: a lost session is 401, a bad avatar
  // 400 and an internal failure 500. The message passes through unchanged, even for the 500 cases.
  const std::tuple<GroupError, unsigned, std::string> cases[] = {
      {GroupError::forbidden("not your group"), 403, "not your group"},
      {GroupError::bad_request("could not allocate invite code"), 400, "could not allocate invite code"},
      {GroupError::not_found("group not found"), 404, "group not found"},
      {GroupError::db(db::DbError::sql("no such table: groups")), 500, "no such table: groups"},
      {GroupError::auth(AuthError::invalid_session()), 401, "Die Sitzung ist abgelaufen. Bitte neu anmelden."},
      {GroupError::auth(AuthError::invalid_avatar()), 400, "Diese Spielfigur gibt es nicht."},
      {GroupError::auth(AuthError::internal("session store full")), 500, "session store full"},
  };
  for (const auto& [error, status, message] : cases) {
    ApiError e = to_api_error(error);
    EXPECT_EQ(e.status, status) << message;
    EXPECT_EQ(e.message, message);
  }
  // The capture has to exist before into_response runs, since that step swaps the cause for the
  // general text. The ApiError itself still carries the cause, as the loop above shows.
  test::LogCapture log;
  auto res = to_api_error(GroupError::db(db::DbError::sql("no such table: groups"))).into_response();
  EXPECT_EQ(*res.text_body(), error_body(kServerErrorText));
  EXPECT_EQ(log.matching("no such table: groups").size(), 1u) << "the cause goes to the log";
}

}  // namespace
}  // namespace kw::test::api_groups
