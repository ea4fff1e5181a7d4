// Runs the official JSON Schema test suite (draft 2020-12) from the shared
// test data. Files outside optional/ must pass whole; optional/ files run
// and report their pass count only.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "schema/schema.hpp"

namespace kw::schema {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = fs::path(KW_TESTDATA_DIR) / "json-schema-suite";
const fs::path kCasesDir = kSuiteDir / "tests" / "draft2020-12";
const fs::path kMetaDir = fs::path(KW_TESTDATA_DIR) / "json-schema-meta" / "draft2020-12";

// An unreadable file is not reported here: the text stays empty and goes to Json::parse as it is,
// so a missing file shows up as a parse problem.
Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The suite's remote documents under http://localhost:1234/ and the
// 2020-12 meta-schemas under their "$id".
const Registry& suite_registry() {
  // Built on first use and then shared by every parameterized test. Being static, it also keeps
  // the address given to Validator::compile valid for the rest of the run.
  static const Registry registry = [] {
    Registry r;
    for (const auto& entry : fs::recursive_directory_iterator(kSuiteDir / "remotes")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      auto relative = fs::relative(entry.path(), kSuiteDir / "remotes").generic_string();
      r.add("http://localhost:1234/" + relative, read_json(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(kMetaDir)) {
      if (entry.path().extension() != ".json") continue;
      Json doc = read_json(entry.path());
      r.add(doc.at("$id").get<std::string>(), doc);
    }
    return r;
  }();
  return registry;
}

// Called while the tests are being registered, before one runs. A missing directory therefore
// gives an empty list instead of an exception, and SuiteData.IsPresent turns that into an ordinary
// failure.
std::vector<std::string> suite_files() {
  std::vector<std::string> files;
  if (!fs::is_directory(kCasesDir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(kCasesDir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(fs::relative(entry.path(), kCasesDir).generic_string());
    }
  }
  // Directory iteration has no fixed order; sorting keeps the order of the tests the same between
  // runs.
  std::sort(files.begin(), files.end());
  return files;
}

class Suite : public ::testing::TestWithParam<std::string> {};

TEST_P(Suite, File) {
  const std::string& file = GetParam();
  const bool optional = file.starts_with("optional/");
  Json cases = read_json(kCasesDir / file);
  std::size_t passed = 0, total = 0;
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    const std::string description = c.at("description").get<std::string>();
    std::optional<Validator> validator;
    std::string compile_error;
    // Only a CompileError is kept as a result. The optional then stays empty, and each test of the
    // group counts towards the total but not as passed.
    try {
      validator = Validator::compile(c.at("schema"), &suite_registry());
    } catch (const CompileError& e) {
      compile_error = e.what();
    }
    for (const auto& t : c.at("tests")) {
      const std::string test = t.at("description").get<std::string>();
      ++total;
      const std::string name = description + " / " + test;
      if (!validator) {
        failures.push_back(name + ": schema refused: " + compile_error);
        continue;
      }
      const bool expected = t.at("valid").get<bool>();
      const bool valid = validator->is_valid(t.at("data"));
      const auto violation = validator->validate(t.at("data"));
      // The two calls agree when valid is true without a violation or false with one. This check
      // must come first: in the next branch, expected true with valid false then guarantees a
      // violation to dereference.
      if (valid != !violation.has_value()) {
        failures.push_back(name + ": is_valid and validate disagree");
      } else if (valid != expected) {
        failures.push_back(name + (expected ? ": refused: " + violation->text() : ": accepted"));
      } else {
        ++passed;
      }
    }
  }
  std::cout << "draft2020-12/" << file << ": " << passed << " of " << total << " passed"
            << (optional ? " (optional, reported only)" : "") << "\n";
  std::string listing;
  for (const auto& f : failures) listing += "  " + f + "\n";
  if (optional) {
    // "format" only annotates here, so the format/ files' misses say nothing.
    if (!file.starts_with("optional/format/")) std::cout << listing;
  } else {
    EXPECT_TRUE(failures.empty()) << listing;
  }
}

// GoogleTest accepts only letters, digits and underscores here. The five characters cut are
// ".json", so optional/format/date-time.json becomes optional_format_date_time. Paths that differ
// only in punctuation would collide, and names must be unique.
std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Draft202012, Suite, ::testing::ValuesIn(suite_files()), test_name);

TEST(SuiteData, IsPresent) { EXPECT_GT(suite_files().size(), 40u) << kCasesDir; }

}  // namespace
}  // namespace kw::schema
