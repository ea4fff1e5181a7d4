#include "db/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "db/error.hpp"
#include "util/hex.hpp"

namespace kw::db {

namespace {

// Type oids of the columns and parameters this layer reads and writes.
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
              kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kJsonb = 3802;

// The connection attempt gives up after this long unless the URL says otherwise.
constexpr const char* kConnectTimeoutSeconds = "30";
constexpr auto kPingTimeout = std::chrono::seconds(2);

// A statement that runs past the time-out fails instead of holding its
// connection and a database thread for good.
constexpr Sql kSessionSettings{
    "SET DateStyle = 'ISO, MDY'; SET TimeZone = 'UTC'; SET client_encoding = 'UTF8'; "
    "SET statement_timeout = '30s'"};

std::string trim_message(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

void ignore_notice(void*, const char*) {}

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

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }

  Dialect dialect() const noexcept override { return Dialect::Postgres; }

  Result query(const Sql& sql, const Params& params) override {
    ResultPtr res = run(sql, params);
    int cols = PQnfields(res.get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) names.emplace_back(PQfname(res.get(), i));
    Result result(Dialect::Postgres, std::move(names));
    int rows = PQntuples(res.get());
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
    ResultPtr res = run(sql, params);
    std::string_view n = PQcmdTuples(res.get());
    std::int64_t count = 0;
    if (!n.empty()) std::from_chars(n.data(), n.data() + n.size(), count);
    return count;
  }

  void execute_script(const Sql& script) override {
    std::string text(script.text(Dialect::Postgres));
    if (text.find('\0') != std::string::npos) throw DbError::sql("script holds a NUL character");
    check(ResultPtr(PQexec(conn_, text.c_str())));
  }

  void begin() override { check(ResultPtr(PQexec(conn_, "BEGIN"))); }
  void commit() override { check(ResultPtr(PQexec(conn_, "COMMIT"))); }
  void rollback() override { check(ResultPtr(PQexec(conn_, "ROLLBACK"))); }
  bool in_transaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // Bounded in time: a server that has stopped answering (a stopped process,
  // a lost route) fails the check within seconds and the connection is dropped.
  bool ping() override {
    if (PQstatus(conn_) != CONNECTION_OK || !PQsendQuery(conn_, "")) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPingTimeout;
    while (true) {
      if (!PQconsumeInput(conn_)) return false;
      if (!PQisBusy(conn_)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{PQsocket(conn_), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    bool ok = false;
    while (PGresult* r = PQgetResult(conn_)) {
      ok = ok || PQresultStatus(r) == PGRES_EMPTY_QUERY;
      PQclear(r);
    }
    return ok;
  }
  bool broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

  void start_session() { execute_script(kSessionSettings); }

 private:
  ResultPtr run(const Sql& sql, const Params& params) {
    check_params(params);
    const std::string command(sql.text(Dialect::Postgres));  // libpq wants a terminated text
    std::vector<Oid> types(params.size());
    std::vector<std::string> storage(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      switch (p.type) {
        case Param::Type::Text: types[i] = kText; storage[i] = p.text; break;
        case Param::Type::Json: types[i] = kJsonb; storage[i] = p.text; break;
        case Param::Type::Int32: types[i] = kInt4; storage[i] = std::to_string(p.integer); break;
        case Param::Type::Int64: types[i] = kInt8; storage[i] = std::to_string(p.integer); break;
        case Param::Type::Bool: types[i] = kBool; storage[i] = p.integer ? "t" : "f"; break;
        case Param::Type::Real: types[i] = kFloat8; storage[i] = format_real(p.real); break;
        case Param::Type::Blob:
          types[i] = kBytea;
          storage[i] = p.text;
          formats[i] = 1;  // raw bytes, no escaping
          break;
      }
      if (p.null) {
        values[i] = nullptr;
      } else {
        values[i] = storage[i].data();
        lengths[i] = static_cast<int>(storage[i].size());
      }
    }
    ResultPtr res(PQexecParams(conn_, command.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0));
    check(res);
    return res;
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

  PGconn* conn_;
};

}  // namespace

std::unique_ptr<Connection> open_postgres(const std::string& url) {
  if (url.find('\0') != std::string::npos) throw DbError::sql("the database URL holds a NUL character");
  // Entries before the expanded URL are defaults that the URL may override.
  // Keepalives and the user time-out let a connection to a server that went
  // away fail within seconds instead of waiting on the socket for good.
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "1", "10", "5", "3", "20000", url.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (!raw) throw DbError::sql("error connecting to database: out of memory");
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string msg = trim_message(PQerrorMessage(raw));
    PQfinish(raw);
    throw DbError::sql("error connecting to database: " + msg);
  }
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  auto conn = std::make_unique<PgConnection>(raw);
  conn->start_session();
  return conn;
}

}  // namespace kw::db
