/*
 * Turns log events into text lines and hands each to standard output or to an installed sink. An
 * event passes the filter first, without a lock; write_line then builds the whole line under
 * g_mutex. The span comes from a thread-local, so a line carries the span of the thread that emits
 * it. Installing a filter or a sink raises a generation counter, and Repeats compares it with its
 * own copy to know when its counts are stale.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/text.hpp"
#include "util/time.hpp"

namespace kw::log {

namespace {

struct Config {
  Filter filter;
  bool color = true;
  std::function<void(const std::string&)> sink;
};

std::mutex g_mutex;
Config g_config;
std::atomic<std::uint64_t> g_generation{0};  // raised by every init and test sink
thread_local SpanPtr t_span;

// Names are padded to five characters so that the columns after them line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    default: return "  OFF";
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// `out` is written only on success, so a caller must not read it after false.
bool parse_level(std::string_view s, Level& out) {
  auto l = util::ascii_lower(util::trim_unicode(s));
  if (l == "trace") out = Level::Trace;
  else if (l == "debug") out = Level::Debug;
  else if (l == "info") out = Level::Info;
  else if (l == "warn") out = Level::Warn;
  else if (l == "error") out = Level::Error;
  else if (l == "off") out = Level::Off;
  else return false;
  return true;
}

// Fields as name=value separated by blanks; `leading` puts a blank before the first too.
void append_fields(std::string& line, const Field* begin, const Field* end, bool color, bool leading) {
  for (auto* f = begin; f != end; ++f) {
    if (leading || f != begin) line += ' ';
    if (color) line += "\x1b[3m";
    line += f->name;
    // The reset ends the italics of the name; without it they would carry on into the dimmed
    // equals sign.
    if (color) line += "\x1b[0m\x1b[2m";
    line += '=';
    if (color) line += "\x1b[0m";
    line += f->value;
  }
}

void write_line(Level level, std::string_view target, std::string_view message,
                const Field* begin, const Field* end) {
  std::lock_guard lock(g_mutex);
  // A sink gets plain text whatever the colour setting says.
  bool color = g_config.color && !g_config.sink;
  std::string line;
  line.reserve(160);
  if (color) line += "\x1b[2m";
  line += util::now_rfc3339();
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  // The copied pointer keeps the span alive while its fields are read. A thread with no span
  // leaves this part out.
  if (auto span = t_span) {
    if (color) line += "\x1b[1m";
    line += span->name;
    if (color) line += "\x1b[0m";
    line += '{';
    const auto& sf = span->fields;
    // A span "conn" with the field id=7 prints as "conn{id=7}: ".
    append_fields(line, sf.data(), sf.data() + sf.size(), false, false);
    line += '}';
    line += color ? "\x1b[2m:\x1b[0m " : ": ";
  }
  if (color) line += "\x1b[2m";
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  append_fields(line, begin, end, color, true);
  // The sink runs with g_mutex held and gets no newline. It must not log or install another sink,
  // because the mutex is not recursive.
  if (g_config.sink) {
    g_config.sink(line);
    return;
  }
  line += '\n';
  // One write per line keeps lines whole when several threads log.
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line, so the loop goes on from where it stopped. On an error
  // or zero the rest of the line is dropped, which keeps the loop from spinning.
  while (left > 0) {
    auto n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Field str(std::string_view name, std::string_view value) {
  return Field{std::string(name), util::quote_for_log(value)};
}
Field raw(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value)};
}
Field num(std::string_view name, std::int64_t value) {
  return Field{std::string(name), std::to_string(value)};
}
Field boolean(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}

SpanPtr current_span() noexcept { return t_span; }
void set_current_span(SpanPtr span) noexcept { t_span = std::move(span); }
SpanPtr exchange_current_span(SpanPtr span) noexcept { return std::exchange(t_span, std::move(span)); }

// Works on a local filter and moves it to `out` at the end, so a text that fails leaves `out` as
// it was. "info,kw::db=debug" gives the fallback Info and one target at Debug. Empty parts are
// skipped, but a text with nothing else in it fails.
bool Filter::parse(std::string_view text, Filter& out) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  // After a trailing comma `start` equals the size; substr is still valid there and gives an empty
  // part.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = util::trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start));
    if (!part.empty()) {
      auto eq = part.find('=');
      Level level;
      // A bare level name is taken as the fallback before it is considered as a target, and a
      // later one replaces an earlier one.
      if (eq == std::string_view::npos) {
        if (parse_level(part, level)) {
          f.fallback = level;
        } else {
          // A bare target enables everything for it.
          f.targets.emplace_back(std::string(part), Level::Trace);
        }
      } else {
        auto target = util::trim_unicode(part.substr(0, eq));
        // One bad pair, such as "=debug" or "db=loud", fails the whole text.
        if (target.empty() || !parse_level(part.substr(eq + 1), level)) return false;
        f.targets.emplace_back(std::string(target), level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return false;
  out = std::move(f);
  return true;
}

// With kw=warn and kw::db=debug, "kw::db::pool" matches both and gets Debug from the longer
// prefix. "kw::dbx" gets Warn, since "x" and not "::" follows kw::db.
Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = fallback;
  for (const auto& [prefix, l] : targets) {
    // Two matching prefixes of equal length are the same text; only shorter ones are skipped, so
    // the later directive wins.
    if (prefix.size() < best || !target.starts_with(prefix)) continue;
    if (target.size() != prefix.size() && target.substr(prefix.size()).rfind("::", 0) != 0) continue;
    best = prefix.size();
    level = l;
  }
  return level;
}

// Leaves an installed sink in place.
void init(Filter filter, bool color) {
  std::lock_guard lock(g_mutex);
  g_config.filter = std::move(filter);
  g_config.color = color;
  ++g_generation;
}

// An empty function sends lines to standard output again.
void set_sink_for_tests(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mutex);
  g_config.sink = std::move(sink);
  ++g_generation;
}

// The filter is installed before any other thread starts and never changes
// afterwards, so reading it needs no lock.
bool enabled(Level level, std::string_view target) {
  auto min = g_config.filter.level_for(target);
  // Off is the highest level, so without the first test an event of level Off would pass a target
  // that is switched off.
  return min != Level::Off && level >= min;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  write_line(level, target, message, fields.begin(), fields.end());
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  write_line(level, target, message, fields.data(), fields.data() + fields.size());
}

Repeats::Repeats(std::function<Clock::time_point()> now, Clock::duration interval)
    : now_(std::move(now)), interval_(interval) {}

// With an interval of 10 s and events at 0, 4, 9 and 11 s, the first returns 0, the next two
// return nothing and raise `unwritten` to 2, and the last returns 2 and starts a new interval at
// 11.
std::optional<std::uint64_t> Repeats::due(std::string_view cause, Clock::time_point now) {
  // Must come before the lookup, or a cause counted under the old setup would hold back its first
  // line under the new one.
  if (const auto generation = g_generation.load(); generation != generation_) {
    seen_.clear();
    generation_ = generation;
  }
  auto it = seen_.find(cause);
  if (it == seen_.end()) {
    // Keeps the map within kCauses. The count of the cause pushed out is lost with it.
    if (seen_.size() >= kCauses)
      seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    seen_.emplace(std::string(cause), Seen{now, now, 0});
    return 0;
  }
  Seen& s = it->second;
  const bool quiet = now - s.last >= interval_;
  // Moved on only after `quiet` has been worked out from the old value.
  s.last = now;
  if (!quiet && now - s.written < interval_) {
    ++s.unwritten;
    return std::nullopt;
  }
  const std::uint64_t count = s.unwritten;
  s.unwritten = 0;
  s.written = now;
  return count;
}

void Repeats::emit(Level level, std::string_view target, std::string_view message, std::string_view cause,
                   std::vector<Field> fields) {
  // Events the filter rejects are never counted as suppressed.
  if (!enabled(level, target)) return;
  std::optional<std::uint64_t> count;
  {
    // The lock covers only the clock and the decision. It is released before write_line takes
    // g_mutex, so slow output does not hold it.
    std::lock_guard lock(mutex_);
    count = due(cause, now_());
  }
  if (!count) return;
  // A line after a quiet spell with nothing unwritten is a first line again.
  if (*count > 0) fields.push_back(num("suppressed", static_cast<std::int64_t>(*count)));
  write_line(level, target, message, fields.data(), fields.data() + fields.size());
}

}  // namespace kw::log
