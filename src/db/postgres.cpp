#include "db/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/error.hpp"
#include "util/hex.hpp"

namespace kw::db {

namespace {

// Type oids of the columns and parameters this layer reads and writes.
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
              kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kJsonb = 3802;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPingTimeout = std::chrono::seconds(2);
// Cancel requests waiting for the canceller; beyond this many the server is
// not answering any of them, and more would only pile up.
constexpr std::size_t kMaxPendingCancels = 64;

// A statement that runs past the time-out fails instead of holding its
// connection and a database thread for good.
constexpr Sql kSessionSettings{
    "SET DateStyle = 'ISO, MDY'; SET TimeZone = 'UTC'; SET client_encoding = 'UTF8'; "
    "SET statement_timeout = '30s'"};

const char* or_empty(const char* text) { return text ? text : ""; }

std::string trim_message(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The password of a "postgres://" URL as libpq may repeat it: as written
// between the user and "@" (libpq stops at the first "@" or "/", a reader
// of the whole text at the last "@"), and as a "password" query value.
std::vector<std::string> url_passwords(std::string_view url) {
  std::vector<std::string> found;
  auto from_userinfo = [&](std::string_view userinfo) {
    auto colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) found.emplace_back(userinfo.substr(colon + 1));
  };
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return found;
  const std::string_view rest = url.substr(scheme + 3);
  if (auto stop = rest.find_first_of("@/"); stop != std::string_view::npos && rest[stop] == '@')
    from_userinfo(rest.substr(0, stop));
  if (auto last = rest.rfind('@'); last != std::string_view::npos) from_userinfo(rest.substr(0, last));
  if (auto query = rest.find('?'); query != std::string_view::npos) {
    std::string_view pairs = rest.substr(query + 1);
    while (!pairs.empty()) {
      const auto amp = pairs.find('&');
      const std::string_view pair = pairs.substr(0, amp);
      pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
      if (pair.starts_with("password=") && pair.size() > 9) found.emplace_back(pair.substr(9));
    }
  }
  return found;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// libpq's message with every form of the URL's password blanked.
std::string hide_url_password(std::string text, std::string_view url) {
  constexpr std::string_view kBlank = "********";
  auto passwords = url_passwords(url);
  std::sort(passwords.begin(), passwords.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string shown(url);
  for (const auto& p : passwords) replace_all(shown, p, kBlank);
  replace_all(text, url, shown);
  for (const auto& p : passwords) {
    // libpq quotes the values it repeats; a short password is blanked only
    // there, so that a one-letter one does not blank every such letter.
    if (p.size() >= 4) replace_all(text, p, kBlank);
    // An unescaped "/" or "@" splits a password into what libpq then reads
    // as host, port or database.
    for (std::size_t start = 0; start < p.size();) {
      const auto end = std::min(p.find_first_of("/@:?#&=[]", start), p.size());
      if (end > start) replace_all(text, fmt::format("\"{}\"", p.substr(start, end - start)), "\"********\"");
      start = end + 1;
    }
  }
  return text;
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

void ignore_notice(void*, const char*) {}

// libpq 15's PQcancel waits, without a limit of its own, until the server
// closes the cancel connection; a server that has stopped would hold its
// caller for good. Cancel requests therefore go out from one thread of their
// own, which nobody waits for.
class Canceller {
 public:
  static void send(PGcancel* cancel) {
    static Canceller* const instance = new Canceller;  // lives as long as the process, like its thread
    instance->push(cancel);
  }

 private:
  Canceller() { std::thread([this] { run(); }).detach(); }

  void push(PGcancel* cancel) {
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() < kMaxPendingCancels) {
        pending_.push_back(cancel);
        cancel = nullptr;
      }
    }
    if (cancel) {
      PQfreeCancel(cancel);
    } else {
      ready_.notify_one();
    }
  }

  void run() {
    while (true) {
      PGcancel* cancel;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !pending_.empty(); });
        cancel = pending_.front();
        pending_.pop_front();
      }
      char err[256];
      PQcancel(cancel, err, sizeof err);  // the server's answer changes nothing here
      PQfreeCancel(cancel);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PGcancel*> pending_;
};

// Waits until the socket is ready for `events`; false once the deadline has
// passed, or when the wait itself fails.
bool wait_socket(int socket, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{socket, events, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool is_error(const PGresult* r) {
  auto status = PQresultStatus(r);
  return status == PGRES_BAD_RESPONSE || status == PGRES_FATAL_ERROR;
}

std::string type_label(Oid oid) {
  switch (oid) {
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kNumeric: return "NUMERIC";
    default: return fmt::format("type oid {}", oid);
  }
}

[[noreturn]] void bad_value(std::string_view type, std::string_view value) {
  throw DbError::sql(fmt::format("unexpected {} value from database: {}", type, value));
}

Cell decode(Oid type, const char* value, int length) {
  Cell c;
  std::string_view v(value, static_cast<std::size_t>(length));
  switch (type) {
    case kBool:
      c.kind = Cell::Kind::Bool;
      if (v == "t") {
        c.integer = 1;
      } else if (v != "f") {
        bad_value("boolean", v);
      }
      break;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      c.kind = Cell::Kind::Integer;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), c.integer);
      if (ec != std::errc() || end != v.data() + v.size()) bad_value("integer", v);
      break;
    }
    case kFloat4:
    case kFloat8: {
      c.kind = Cell::Kind::Real;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), c.real);
      if (ec != std::errc() || end != v.data() + v.size()) bad_value("double", v);
      break;
    }
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
      c.kind = Cell::Kind::Text;
      c.text.assign(v);
      break;
    case kJson:
    case kJsonb:
      c.kind = Cell::Kind::Json;
      c.text.assign(v);
      break;
    case kBytea: {
      c.kind = Cell::Kind::Blob;
      if (!v.starts_with("\\x") || v.size() % 2 != 0) bad_value("bytea", "(not in hex form)");
      for (std::size_t i = 2; i < v.size(); i += 2) {
        int hi = util::hex::digit(v[i]), lo = util::hex::digit(v[i + 1]);
        if (hi < 0 || lo < 0) bad_value("bytea", "(not in hex form)");
        c.text.push_back(static_cast<char>(hi * 16 + lo));
      }
      break;
    }
    default:
      c.kind = Cell::Kind::Other;
      c.text = type_label(type);
  }
  return c;
}

std::string format_real(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

// The values of a statement in libpq's form. The pointers lead into
// `params` and into `numbers`, so a Bound is never copied or moved.
struct Bound {
  explicit Bound(const Params& params) {
    const std::size_t n = params.size();
    types.resize(n);
    numbers.resize(n);  // the text form of numbers and booleans
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Param& p = params[i];
      const std::string* value = &p.text;  // text values go out as they are, terminated
      switch (p.type) {
        case Param::Type::Text: types[i] = kText; break;
        case Param::Type::Json: types[i] = kJsonb; break;
        case Param::Type::Int32: types[i] = kInt4; numbers[i] = std::to_string(p.integer); value = &numbers[i]; break;
        case Param::Type::Int64: types[i] = kInt8; numbers[i] = std::to_string(p.integer); value = &numbers[i]; break;
        case Param::Type::Bool: types[i] = kBool; numbers[i] = p.integer ? "t" : "f"; value = &numbers[i]; break;
        case Param::Type::Real: types[i] = kFloat8; numbers[i] = format_real(p.real); value = &numbers[i]; break;
        case Param::Type::Blob:
          types[i] = kBytea;
          formats[i] = 1;  // raw bytes, no escaping
          break;
      }
      if (!p.null) {
        values[i] = value->c_str();
        lengths[i] = static_cast<int>(value->size());
      }
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  int size() const noexcept { return static_cast<int>(types.size()); }

  std::vector<Oid> types;
  std::vector<std::string> numbers;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

bool same_values(const Params& a, const Params& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Param& x, const Param& y) {
    return x.type == y.type && x.null == y.null && x.text == y.text && x.integer == y.integer &&
           (x.real == y.real || (std::isnan(x.real) && std::isnan(y.real)));
  });
}

class PgConnection final : public Connection {
  // A read sent ahead and not yet taken.
  struct Ahead {
    std::string_view text;
    Params params;
    bool sync_after;  // the last before a sync point
  };

 public:
  PgConnection(PGconn* conn, milliseconds timeout) : conn_(conn), timeout_(timeout) {}
  ~PgConnection() override { PQfinish(conn_); }

  Dialect dialect() const noexcept override { return Dialect::Postgres; }

  Result query(const Sql& sql, const Params& params) override {
    ResultPtr res = take_ahead(sql, params);
    if (!res) res = run(sql, params);
    int cols = PQnfields(res.get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) names.emplace_back(PQfname(res.get(), i));
    Result result(Dialect::Postgres, std::move(names));
    int rows = PQntuples(res.get());
    result.reserve_rows(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < cols; ++i) {
        if (PQgetisnull(res.get(), r, i)) {
          result.push(Cell{});
        } else {
          result.push(decode(PQftype(res.get(), i), PQgetvalue(res.get(), r, i), PQgetlength(res.get(), r, i)));
        }
      }
    }
    return result;
  }

  std::int64_t execute(const Sql& sql, const Params& params) override {
    if (no_wait_) throw WouldWait();
    drop_ahead();
    ResultPtr res = run(sql, params);
    std::string_view n = PQcmdTuples(res.get());
    std::int64_t count = 0;
    if (!n.empty()) std::from_chars(n.data(), n.data() + n.size(), count);
    return count;
  }

  // The reads sent ahead together end at one sync point, set when the
  // first of them is asked for, so the server answers them in one go. A read
  // that did not run because one before it at that sync point failed runs
  // anew when it is asked.
  void send_ahead(const Sql& sql, const Params& params) override {
    check_params(params);
    if (abandoned_) throw DbError::sql("the connection was given up after a time-out");
    const std::string_view text = sql.text(Dialect::Postgres);
    const Bound bound(params);
    const std::string* name = find_prepared(text, bound.types);
    if (ahead_.empty()) {
      // Prepared outside pipeline mode, once per connection; so is every
      // statement after it.
      if (!name) name = &prepared(text, bound.types);
      if (!PQenterPipelineMode(conn_)) throw lost();
    } else if (!name) {
      return;  // not prepared yet: it runs when it is asked
    }
    if (!PQsendQueryPrepared(conn_, name->c_str(), bound.size(), bound.values.data(), bound.lengths.data(),
                             bound.formats.data(), 0)) {
      abandoned_ = true;  // what is queued on it can no longer be told apart
      throw lost();
    }
    ahead_.push_back(Ahead{text, params, false});
  }

  void drop_ahead() override {
    if (abandoned_) {
      ahead_.clear();  // nothing more is read from a connection given up
      in_hand_.clear();
      return;
    }
    if (ahead_.empty()) return;
    sync_ahead();
    const auto deadline = Clock::now() + timeout_;
    while (!ahead_.empty()) take_front(deadline);
  }

  void execute_script(const Sql& script) override {
    if (no_wait_) throw WouldWait();
    drop_ahead();
    std::string text(script.text(Dialect::Postgres));
    if (text.find('\0') != std::string::npos) throw DbError::sql("script holds a NUL character");
    run_plain(text.c_str());
  }

  void begin() override { run_plain("BEGIN"); }
  void commit() override { run_plain("COMMIT"); }
  void rollback() override { run_plain("ROLLBACK"); }
  bool in_transaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // Bounded in time: a server that has stopped answering (a stopped process,
  // a lost route) fails the check within seconds and the connection is dropped.
  bool ping(Clock::time_point deadline) override {
    try {
      drop_ahead();
      if (broken() || !PQsendQuery(conn_, "")) return false;
      ResultPtr r = await_result(std::min(deadline, Clock::now() + kPingTimeout));
      return r && PQresultStatus(r.get()) == PGRES_EMPTY_QUERY;
    } catch (const DbError&) {
      return false;
    }
  }
  bool broken() const override { return abandoned_ || PQstatus(conn_) != CONNECTION_OK; }

  void set_no_wait(bool on) override { no_wait_ = on; }
  bool no_wait() const noexcept override { return no_wait_; }
  int socket() const noexcept override { return PQsocket(conn_); }

  Awaiting advance_ahead() override {
    if (abandoned_) throw DbError::sql("the connection was given up after a time-out");
    int unsent = 0;
    try {
      sync_ahead();
      unsent = PQflush(conn_);
      if (unsent < 0 || !PQconsumeInput(conn_)) throw lost();
      // Results are taken off libpq only as far as the last sync point: what
      // comes after it belongs to no read of ours.
      while (syncs_unread_ > 0 && !PQisBusy(conn_)) in_hand_.push_back(pull_result());
    } catch (...) {
      abandoned_ = true;
      throw;
    }
    if (unsent == 1) return Awaiting::writable;
    return syncs_unread_ > 0 ? Awaiting::readable : Awaiting::nothing;
  }

  void give_up() override {
    if (abandoned_) return;
    abandoned_ = true;
    if (PGcancel* cancel = PQgetCancel(conn_)) Canceller::send(cancel);
  }

  void start_session() {
    // Every wait below is on the socket with a deadline, never inside libpq.
    if (PQsetnonblocking(conn_, 1) != 0) throw lost();
    execute_script(kSessionSettings);
  }

 private:
  DbError lost() const {
    return DbError::sql("error communicating with database: " + trim_message(PQerrorMessage(conn_)));
  }

  // Past the deadline the statement is cancelled and the connection is given
  // up: what it would still answer belongs to a request that has failed.
  [[noreturn]] void time_out() {
    give_up();
    throw DbError::timed_out(fmt::format("the database did not answer within {} ms", timeout_.count()));
  }

  // Sends what libpq still holds and reads every result of the statement
  // sent; like PQexec it keeps the first error, else the last result.
  ResultPtr await_result(Clock::time_point deadline) {
    flush(deadline);
    ResultPtr kept;
    while (true) {
      ResultPtr next = next_result(deadline);
      if (!next) break;
      if (!kept || !is_error(kept.get())) kept = std::move(next);
    }
    return kept;
  }

  void flush(Clock::time_point deadline) {
    while (true) {
      int flushed = PQflush(conn_);
      if (flushed == 0) break;
      if (flushed < 0) throw lost();
      would_wait();
      if (!wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline)) time_out();
      if (!PQconsumeInput(conn_)) throw lost();
    }
  }

  ResultPtr next_result(Clock::time_point deadline) {
    if (!in_hand_.empty()) {
      ResultPtr first = std::move(in_hand_.front());
      in_hand_.pop_front();
      return first;
    }
    while (PQisBusy(conn_)) {
      would_wait();
      if (!wait_socket(PQsocket(conn_), POLLIN, deadline)) time_out();
      if (!PQconsumeInput(conn_)) throw lost();
    }
    return pull_result();
  }

  ResultPtr pull_result() {
    ResultPtr next(PQgetResult(conn_));
    if (next && PQresultStatus(next.get()) == PGRES_PIPELINE_SYNC) --syncs_unread_;
    return next;
  }

  // A wait in no-wait mode: the calls that send check first, so only a
  // server answering out of turn gets here, and the connection is given up.
  void would_wait() {
    if (!no_wait_) return;
    abandoned_ = true;
    throw WouldWait();
  }

  // Ends what was sent ahead since the last sync point with one, which also
  // sends it on its way.
  void sync_ahead() {
    if (ahead_.empty() || ahead_.back().sync_after) return;
    if (!PQpipelineSync(conn_)) {
      abandoned_ = true;
      ahead_.clear();
      throw lost();
    }
    ++syncs_unread_;
    ahead_.back().sync_after = true;
  }

  // The first read sent ahead, taken off the queue, with its result and the
  // sync point after it if one follows; pipeline mode ends with the last.
  std::pair<Ahead, ResultPtr> take_front(Clock::time_point deadline) {
    Ahead front = std::move(ahead_.front());
    ahead_.pop_front();
    try {
      ResultPtr kept = await_result(deadline);
      if (front.sync_after) {
        ResultPtr sync = next_result(deadline);
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC)
          throw DbError::sql("error communicating with database: a read sent ahead ended out of order");
      }
      if (ahead_.empty() && !PQexitPipelineMode(conn_)) throw lost();
      return {std::move(front), std::move(kept)};
    } catch (...) {
      abandoned_ = true;  // its queue no longer matches what the server answers
      ahead_.clear();
      throw;
    }
  }

  // The result of `sql` with `params` when it was sent ahead as the next
  // read; what was sent ahead before it is thrown away.
  ResultPtr take_ahead(const Sql& sql, const Params& params) {
    if (ahead_.empty()) return nullptr;
    const std::string_view text = sql.text(Dialect::Postgres);
    if (no_wait_ && std::none_of(ahead_.begin(), ahead_.end(), [&](const Ahead& a) {
          return SameStatement()(a.text, text) && same_values(a.params, params);
        }))
      throw WouldWait();  // before anything sent ahead is thrown away
    sync_ahead();
    const auto deadline = Clock::now() + timeout_;
    while (!ahead_.empty()) {
      auto [front, res] = take_front(deadline);
      if (!SameStatement()(front.text, text) || !same_values(front.params, params)) continue;
      if (res && PQresultStatus(res.get()) == PGRES_PIPELINE_ABORTED) {
        drop_ahead();
        if (no_wait_) throw WouldWait();
        return nullptr;  // it did not run: it runs now
      }
      check(res);
      return std::move(res);  // a structured binding is not moved from by itself
    }
    return nullptr;
  }

  void run_plain(const char* text) {
    if (no_wait_) throw WouldWait();
    drop_ahead();
    if (abandoned_) throw DbError::sql("the connection was given up after a time-out");
    if (!PQsendQuery(conn_, text)) throw lost();
    check(await_result(Clock::now() + timeout_));
  }

  ResultPtr run(const Sql& sql, const Params& params) {
    if (no_wait_) throw WouldWait();
    check_params(params);
    if (abandoned_) throw DbError::sql("the connection was given up after a time-out");
    const Bound bound(params);
    const std::string& name = prepared(sql.text(Dialect::Postgres), bound.types);
    if (!PQsendQueryPrepared(conn_, name.c_str(), bound.size(), bound.values.data(), bound.lengths.data(),
                             bound.formats.data(), 0))
      throw lost();
    ResultPtr res = await_result(Clock::now() + timeout_);
    check(res);
    return res;
  }

  // The name of the statement prepared on this connection for the text and
  // parameter types, preparing it on first use.
  const std::string* find_prepared(std::string_view text, const std::vector<Oid>& types) const {
    auto [first, last] = statements_.equal_range(text);
    for (auto it = first; it != last; ++it)
      if (it->second.types == types) return &it->second.name;
    return nullptr;
  }

  const std::string& prepared(std::string_view text, const std::vector<Oid>& types) {
    if (const std::string* name = find_prepared(text, types)) return *name;
    if (no_wait_) throw WouldWait();
    std::string name = fmt::format("kw{}", statements_.size());
    const std::string command(text);  // libpq wants a terminated text
    if (!PQsendPrepare(conn_, name.c_str(), command.c_str(), static_cast<int>(types.size()), types.data()))
      throw lost();
    check(await_result(Clock::now() + timeout_));
    return statements_.emplace(text, Prepared{std::move(name), types})->second.name;
  }

  void check(const ResultPtr& res) {
    if (!res) throw DbError::sql("error communicating with database: " + trim_message(PQerrorMessage(conn_)));
    auto status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return;
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
    if (!state && PQstatus(conn_) != CONNECTION_OK)
      throw DbError::sql("error communicating with database: " + trim_message(PQerrorMessage(conn_)));
    std::string msg = primary ? primary : trim_message(PQresultErrorMessage(res.get()));
    EngineCode code{0, state ? state : ""};
    if (state) throw DbError::sql(fmt::format("error returned from database: {} (SQLSTATE {})", msg, state), code);
    throw DbError::sql("error returned from database: " + msg, code);
  }

  struct Prepared {
    std::string name;
    std::vector<Oid> types;
  };

  PGconn* conn_;
  milliseconds timeout_;
  bool abandoned_ = false;
  bool no_wait_ = false;
  std::unordered_multimap<std::string_view, Prepared, SameStatement, SameStatement> statements_;
  std::deque<Ahead> ahead_;  // sent ahead, in the order sent, not yet taken
  // Results read off the socket by advance_ahead, in order, not yet taken.
  std::deque<ResultPtr> in_hand_;
  int syncs_unread_ = 0;  // sync points sent whose answer libpq still holds
};

}  // namespace

std::vector<std::pair<std::string, std::string>> postgres_target(const std::string& url) {
  struct Options {
    PQconninfoOption* list;
    ~Options() { PQconninfoFree(list); }
    std::string get(std::string_view key) const {
      for (auto* o = list; o && o->keyword; ++o)
        if (key == o->keyword && o->val && *o->val) return o->val;
      return {};
    }
  };
  char* error = nullptr;
  const Options given{PQconninfoParse(url.c_str(), &error)};
  PQfreemem(error);  // its text may repeat the password
  if (!given.list) return {};
  const Options defaults{PQconndefaults()};
  auto value = [&](std::string_view key) {
    std::string v = given.get(key);
    return v.empty() ? defaults.get(key) : v;
  };
  std::string host = value("host");
  if (host.empty()) host = value("hostaddr");
  std::string database = value("dbname");
  if (database.empty()) database = value("user");  // libpq's own default
  return {{"host", host.empty() ? "local socket" : host}, {"port", value("port")}, {"database", database}};
}

std::unique_ptr<Connection> open_postgres(const std::string& url, milliseconds timeout,
                                          std::optional<Clock::time_point> connect_by) {
  if (url.find('\0') != std::string::npos) throw DbError::sql("the database URL holds a NUL character");
  // Entries before the expanded URL are defaults that the URL may override.
  // Keepalives and the user time-out let a connection to a server that went
  // away fail within seconds instead of waiting on the socket for good.
  const char* keys[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {"1", "10", "5", "3", "20000", url.c_str(), nullptr};
  const auto deadline = connect_by.value_or(Clock::now() + timeout);
  PGconn* raw = PQconnectStartParams(keys, values, 1);
  if (!raw) throw DbError::sql("error connecting to database: out of memory");
  auto fail = [raw](std::string msg) {
    PQfinish(raw);
    return DbError::sql("error connecting to database: " + msg);
  };
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(raw) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!wait_socket(PQsocket(raw), events, deadline)) {
      std::string where = fmt::format("no answer in time from the server at \"{}\", port {}", or_empty(PQhost(raw)),
                                      or_empty(PQport(raw)));
      PQfinish(raw);
      throw DbError::timed_out("error connecting to database: " + where);
    }
    polling = PQconnectPoll(raw);
  }
  if (PQstatus(raw) != CONNECTION_OK) throw fail(hide_url_password(trim_message(PQerrorMessage(raw)), url));
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  auto conn = std::make_unique<PgConnection>(raw, timeout);
  conn->start_session();
  return conn;
}

}  // namespace kw::db
