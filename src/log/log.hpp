#pragma once
// Structured logging: one text line per event on standard output with time,
// level, enclosing span, target, message and named fields.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

struct Field {
  std::string name;
  std::string value;  // already in its printed form
};

// A text field: quoted and escaped, so that outside input can never forge a line.
Field str(std::string_view name, std::string_view value);
// A field printed bare: addresses, error texts, numbers.
Field raw(std::string_view name, std::string_view value);
Field num(std::string_view name, std::int64_t value);
Field boolean(std::string_view name, bool value);

struct Span {
  std::string name;
  std::vector<Field> fields;
};
using SpanPtr = std::shared_ptr<const Span>;

// The span of the work running on this thread. Coroutines that hop threads
// restore it when they resume (see runtime::blocking and the connection loop).
SpanPtr current_span() noexcept;
void set_current_span(SpanPtr span) noexcept;
// Installs `span` and hands back the one it replaces, without copying either.
SpanPtr exchange_current_span(SpanPtr span) noexcept;

class ScopedSpan {
 public:
  explicit ScopedSpan(SpanPtr span) : previous_(current_span()) { set_current_span(std::move(span)); }
  ~ScopedSpan() { set_current_span(std::move(previous_)); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

 private:
  SpanPtr previous_;
};

// Filter directives: "info", "kompasswerft::api=debug,warn"; the longest
// matching target prefix wins. Returns false when the text does not parse.
struct Filter {
  Level fallback = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;
  static bool parse(std::string_view text, Filter& out);
  Level level_for(std::string_view target) const;
};

// The environment variable that carries the filter directives.
inline constexpr const char* kFilterVariable = "KOMPASSWERFT_LOG";

// Installs the filter and the standard output sink (before other threads start).
void init(Filter filter, bool color);
// Tests capture lines instead of writing them (no colour).
void set_sink_for_tests(std::function<void(const std::string&)> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, message, f);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, message, f);
}

// Events that can come in floods, such as the failures of requests while the
// database is down. The first event of each cause is written; the rest are
// counted, and at most once per interval one of them is written with the
// field suppressed: how many of its cause went unwritten before it. A cause
// quiet for an interval is new again; so is every cause once logging or a
// test sink is installed anew.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(10);
  // Causes remembered at once; a new one pushes out the one quiet longest.
  static constexpr std::size_t kCauses = 64;

  explicit Repeats(std::function<Clock::time_point()> now = Clock::now, Clock::duration interval = kInterval);
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // Writes `message` with `fields` when an event of `cause` is due.
  void emit(Level level, std::string_view target, std::string_view message, std::string_view cause,
            std::vector<Field> fields);

 private:
  struct Seen {
    Clock::time_point last;     // the latest event
    Clock::time_point written;  // the latest line
    std::uint64_t unwritten = 0;
  };
  // Under mutex_: the count a line of `cause` at `now` carries (0 for a
  // first line), or none when it is not due.
  std::optional<std::uint64_t> due(std::string_view cause, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;
  std::uint64_t generation_ = 0;
};

}  // namespace kw::log
