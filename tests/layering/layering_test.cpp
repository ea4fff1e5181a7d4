// The one check of the layout: every `#include "x/..."` under src/ must run
// down the layer table (or be one of its written exceptions).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// main > startup > api > seed > domain > app_state > {auth, db, content_store,
// presence, ai} > web_origin > {json, schema, yaml} > runtime > log > util.
// Modules of one rank are siblings and do not include each other.
const std::map<std::string, int> kRank = {
    {"main", 12},      {"startup", 11}, {"api", 10},          {"seed", 9},      {"domain", 8},
    {"app_state", 7},  {"auth", 6},     {"db", 6},            {"content_store", 6},
    {"presence", 6},   {"ai", 6},       {"web_origin", 5},    {"json", 4},      {"schema", 4},
    {"yaml", 4},       {"runtime", 3},  {"log", 2},           {"util", 1},
};

// http is a side column: it sees only runtime, log and util, and only these
// include it (the room socket is part of the API).
const std::set<std::string> kHttpMayInclude = {"runtime", "log", "util"};
const std::set<std::string> kHttpIncludedBy = {"startup", "api"};

// Records a lower module may hold: the stores return these, the hub holds the
// advisor settings, the advisor's prompt is built from profession records.
const std::set<std::pair<std::string, std::string>> kRecordExceptions = {
    {"db", "domain/roles.hpp"},
    {"db", "domain/user_record.hpp"},
    {"db", "domain/profession.hpp"},
    {"db", "domain/questionnaire.hpp"},
    {"db", "domain/ai_settings.hpp"},
    {"ai", "domain/ai_settings.hpp"},
    {"ai", "domain/profession.hpp"},
};

// The record headers themselves include nothing above json and util, apart
// from the dialog records a profession is made of.
const std::set<std::string> kRecordParts = {"domain/dialog.hpp"};

// The handles of the application state are declared ahead in app_state.hpp,
// so a file that only passes the state on needs none of the services.
const std::set<std::string> kHandleModules = {"auth", "db", "content_store", "presence", "ai"};

bool is_record_header(const std::string& path) {
  if (kRecordParts.count(path)) return true;
  for (const auto& [module, header] : kRecordExceptions)
    if (header == path) return true;
  return false;
}

// The module of a path under src/ ("api/users.cpp", "app_state.hpp").
std::string module_of(const std::string& path) {
  auto slash = path.find('/');
  if (slash != std::string::npos) return path.substr(0, slash);
  return path.substr(0, path.find('.'));
}

// Why `file` may not include `target`, or nothing when it may.
std::optional<std::string> refusal(const std::string& file, const std::string& target) {
  const std::string from = module_of(file);
  const std::string to = module_of(target);
  if (is_record_header(file) && to != "json" && to != "util" && !kRecordParts.count(target))
    return "a record header includes nothing above json and util";
  if (from == to) return std::nullopt;
  if (file == "app_state.hpp" && kHandleModules.count(to)) return "app_state.hpp forward-declares the handles it holds";
  const bool from_http = from == "http";
  const bool to_http = to == "http";
  if (!from_http && !kRank.count(from)) return "the folder " + from + " has no place in the layer table";
  if (!to_http && !kRank.count(to)) return "the folder " + to + " has no place in the layer table";
  if (from_http) {
    if (kHttpMayInclude.count(to)) return std::nullopt;
    return "http includes only runtime, log and util";
  }
  if (to_http) {
    if (kHttpIncludedBy.count(from)) return std::nullopt;
    return "only startup and api include http";
  }
  if (kRecordExceptions.count({from, target})) return std::nullopt;
  if (kRank.at(from) > kRank.at(to)) return std::nullopt;
  return from + " is not above " + to;
}

TEST(Layering, RuleFollowsTheTable) {
  struct Case {
    const char* file;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"api/users.cpp", "domain/users.hpp", true},
      {"api/users.cpp", "api/error.hpp", true},
      {"domain/users.cpp", "api/error.hpp", false},
      {"domain/users.cpp", "app_state.hpp", true},
      {"app_state.cpp", "ai/hub.hpp", true},
      {"app_state.hpp", "ai/hub.hpp", false},
      {"app_state.hpp", "db/db.hpp", false},
      {"app_state.hpp", "runtime/task.hpp", true},
      {"ai/hub.hpp", "domain/ai_settings.hpp", true},
      {"ai/hub.hpp", "domain/ai_settings_update.hpp", false},
      {"ai/hub.hpp", "domain/users.hpp", false},
      {"domain/advisor.cpp", "ai/prompt.hpp", true},  // the advisor's use case builds its prompt
      {"domain/rooms.cpp", "web_origin.hpp", true},
      {"db/accounts.cpp", "domain/roles.hpp", true},
      {"db/accounts.cpp", "domain/users.hpp", false},
      {"domain/ai_settings.hpp", "util/text.hpp", true},
      {"domain/ai_settings.hpp", "runtime/task.hpp", false},
      {"domain/profession.hpp", "domain/dialog.hpp", true},
      {"domain/profession.hpp", "domain/users.hpp", false},
      {"db/db.cpp", "auth/service.hpp", false},  // siblings
      {"json/json.hpp", "util/error.hpp", true},
      {"util/text.cpp", "log/log.hpp", false},
      {"log/log.cpp", "runtime/task.hpp", false},
      {"http/server.cpp", "runtime/blocking.hpp", true},
      {"http/server.cpp", "json/json.hpp", false},
      {"api/auth.cpp", "http/request.hpp", true},
      {"domain/users.cpp", "http/request.hpp", false},
      {"presence/presence.cpp", "http/request.hpp", false},
      {"api/room_socket.cpp", "http/upgrade.hpp", true},
      {"main.cpp", "startup/run.hpp", true},
      {"startup/run.cpp", "web_origin.hpp", true},
      {"web_origin.cpp", "app_state.hpp", false},
      {"newfolder/x.cpp", "util/text.hpp", false},
      {"util/x.cpp", "newfolder/x.hpp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!refusal(c.file, c.target).has_value(), c.allowed) << c.file << " -> " << c.target;
}

// One include line of a file under src/: `"target"` or `<target>`.
struct Include {
  std::string file;
  int line = 0;
  std::string target;
  bool system = false;
};

std::vector<Include> includes_under_src() {
  const fs::path src = fs::path(KW_SOURCE_DIR) / "src";
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      auto pos = line.find_first_not_of(" \t");
      if (pos == std::string::npos || line.compare(pos, 9, "#include ") != 0 || line.size() < pos + 10) continue;
      const char open = line[pos + 9];
      if (open != '"' && open != '<') continue;
      auto begin = pos + 10;
      auto end = line.find(open == '"' ? '"' : '>', begin);
      if (end == std::string::npos) continue;
      out.push_back({file, number, line.substr(begin, end - begin), open == '<'});
    }
  }
  return out;
}

TEST(Layering, EveryIncludeUnderSrcRunsDown) {
  const auto includes = includes_under_src();
  EXPECT_FALSE(includes.empty()) << "no sources found under " << KW_SOURCE_DIR << "/src";
  for (const auto& i : includes) {
    if (i.system) continue;
    if (auto why = refusal(i.file, i.target))
      ADD_FAILURE() << i.file << ":" << i.line << " includes " << i.target << ": " << *why;
  }
}

// The modules each kw_module() of src/ lists after DEPS (kw_x as x; other
// targets, such as Boost's, are left out).
std::map<std::string, std::set<std::string>> listed_deps() {
  const fs::path src = fs::path(KW_SOURCE_DIR) / "src";
  std::map<std::string, std::set<std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().filename() != "CMakeLists.txt") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto at = text.find("kw_module("); at != std::string::npos; at = text.find("kw_module(", at + 1)) {
      std::istringstream words(text.substr(at + 10, text.find(')', at) - at - 10));
      std::string name;
      words >> name;
      auto& deps = out[name];
      bool in_deps = false;
      for (std::string word; words >> word;) {
        if (word == "DEPS" || word == "SOURCES" || word == "COLD") in_deps = word == "DEPS";
        else if (in_deps && word.starts_with("kw_")) deps.insert(word.substr(3));
      }
    }
  }
  return out;
}

// A build file's DEPS are exactly the modules its folder includes; a record
// header that a lower module may include is no dependency of it (its module
// stands above).
TEST(Layering, DepsAreTheModulesTheFolderIncludes) {
  std::map<std::string, std::set<std::string>> included;
  for (const auto& i : includes_under_src()) {
    const std::string from = module_of(i.file);
    const std::string to = module_of(i.target);
    if (i.system || from == to || from == "main" || kRecordExceptions.count({from, i.target})) continue;
    included[from].insert(to);
  }
  const auto listed = listed_deps();
  EXPECT_TRUE(listed.count("api") && listed.count("util")) << "no kw_module() found under " << KW_SOURCE_DIR << "/src";
  for (const auto& [module, deps] : listed) {
    for (const auto& d : deps)
      if (!included[module].count(d)) ADD_FAILURE() << module << " lists kw_" << d << " and includes nothing of it";
    for (const auto& d : included[module])
      if (!deps.count(d)) ADD_FAILURE() << module << " includes " << d << " without kw_" << d << " in its DEPS";
  }
  for (const auto& [module, targets] : included)
    if (!listed.count(module)) ADD_FAILURE() << module << " includes other modules but has no kw_module()";
}

// Beast and Asio stream types appear in src/http/ and in the room socket,
// api/room_socket.cpp; a layer below that waits on a descriptor it drives
// itself awaits its readiness through runtime/ready.hpp.
bool may_hold_streams(const std::string& file) {
  return module_of(file) == "http" || file == "api/room_socket.cpp";
}

// The stream type, or the header of one, that a line of code names (comments
// aside); nothing when it names none.
std::optional<std::string> stream_type_in(std::string_view line) {
  if (auto comment = line.find("//"); comment != std::string_view::npos) line = line.substr(0, comment);
  static const char* const kNames[] = {
      "boost/beast",    "boost/asio.hpp",      "boost/asio/ip/",         "boost/asio/local/",
      "boost/asio/ssl", "boost/asio/generic/", "boost/asio/basic_socket", "boost/asio/basic_stream_socket",
      "boost/asio/posix/stream_descriptor",    "beast::",                "stream_descriptor",
      "basic_stream_socket",                   "tcp::socket",            "tcp::acceptor",
      "stream_protocol::socket",
  };
  for (const char* name : kNames)
    if (line.find(name) != std::string_view::npos) return name;
  return std::nullopt;
}

TEST(Layering, StreamTypesAreSeenWhereverTheyAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"#include <boost/beast/http.hpp>", "boost/beast"},
      {"#include <boost/asio/posix/stream_descriptor.hpp>", "boost/asio/posix/stream_descriptor"},
      {"#include <boost/asio/ip/tcp.hpp>", "boost/asio/ip/"},
      {"#include <boost/asio.hpp>", "boost/asio.hpp"},
      {"  asio::posix::stream_descriptor pipe(executor, fd);", "stream_descriptor"},
      {"  tcp::socket socket(executor);", "tcp::socket"},
      {"  beast::tcp_stream stream;", "beast::"},
      {"#include <boost/asio/posix/descriptor.hpp>", nullptr},  // readiness only
      {"#include <boost/asio/steady_timer.hpp>", nullptr},
      {"  int socket = c.socket();", nullptr},
      {"  f();  // not a stream_descriptor", nullptr},
  };
  for (const auto& [line, name] : cases) {
    auto got = stream_type_in(line);
    EXPECT_EQ(got.has_value(), name != nullptr) << line;
    if (got && name) {
      EXPECT_EQ(*got, name) << line;
    }
  }
  EXPECT_TRUE(may_hold_streams("http/server.cpp"));
  EXPECT_TRUE(may_hold_streams("api/room_socket.cpp"));
  EXPECT_FALSE(may_hold_streams("api/auth.cpp"));
  EXPECT_FALSE(may_hold_streams("db/db.cpp"));
  EXPECT_FALSE(may_hold_streams("runtime/ready.cpp"));
}

TEST(Layering, StreamTypesStayInHttpAndTheRoomSocket) {
  const fs::path src = fs::path(KW_SOURCE_DIR) / "src";
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    if (may_hold_streams(file)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (auto name = stream_type_in(line)) ADD_FAILURE() << file << ":" << number << " names " << *name;
    }
  }
}

}  // namespace
}  // namespace kw::test
