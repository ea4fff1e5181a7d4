/*
 * Writes an error and its chain of causes as text of several lines: the message, then a lone cause
 * indented by four, or several numbered from 0, outermost first. append_indented ends each text
 * with a newline, so the "Caused by:" heading follows a blank line.
 */
#include "util/error.hpp"

#include <fmt/format.h>

namespace kw::util {

namespace {
// Continuation lines of a multi-line text are indented like its first line.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = text.find('\n', start);
    if (!first) out.append(indent, ' ');
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out.push_back('\n');
    if (nl == std::string::npos) break;
    start = nl + 1;
    first = false;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, message_, 0);
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    ";
    append_indented(out, causes_[0], 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // The number and ": " take seven columns, matching the indent of 7 below.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes_[i], 7);
  }
  return out;
}

}  // namespace kw::util
