/*
 * Checks how an error with nested contexts is printed: the newest context first, its causes below
 * it down to the root.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

TEST(ErrorReport, FormatsCauseChains) {
  struct Case {
    Error error;
    const char* report;
  };
  // A single cause is only indented; from two on they are numbered from 0, and further lines align
  // under the text after the number.
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("a\nb").context("outer"), "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {Error("root").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
      {Error("x\ny").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: x\n       y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

}  // namespace
}  // namespace kw::test
