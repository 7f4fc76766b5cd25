#include "server/store/postgres/conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "server/store/store.h"

namespace zel::server::store::pg {
namespace {

// Type OIDs of the parameters we send (from the server's catalogue; fixed).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

}  // namespace

Error PgError(std::string text) { return Error::Of(StorageError{"PostgreSQL: " + std::move(text)}); }

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Params::Params(std::span<const Value> values) {
  for (const Value& v : values) {
    if (auto* n = std::get_if<std::int64_t>(&v)) {
      std::string be(8, '\0');
      auto u = static_cast<std::uint64_t>(*n);
      for (int i = 7; i >= 0; --i, u >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
      add(kInt8Oid, std::move(be));
    } else if (auto* s = std::get_if<std::string_view>(&v)) {
      add(kTextOid, std::string(*s));
    } else if (auto* o = std::get_if<std::string>(&v)) {
      add(kTextOid, *o);
    } else if (auto* b = std::get_if<std::span<const std::uint8_t>>(&v)) {
      add(kByteaOid, std::string(b->begin(), b->end()));
    } else {
      add(0, std::string());
      null_.back() = true;
    }
  }
}

void Params::Arrays(std::vector<const char*>& values, std::vector<int>& lengths, std::vector<int>& formats) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values.push_back(null_[i] ? nullptr : values_[i].c_str());
    lengths.push_back(static_cast<int>(values_[i].size()));
    formats.push_back(1);
  }
}

void Params::add(Oid type, std::string value) {
  types_.push_back(type);
  values_.push_back(std::move(value));
  null_.push_back(false);
}

Bytes Row::Blob(int i) const {
  auto p = reinterpret_cast<const std::uint8_t*>(data(i));
  return Bytes(p, p + len(i));
}

std::int64_t Row::Int(int i) const {
  std::uint64_t u = 0;
  const char* p = data(i);
  for (std::size_t k = 0; k < len(i); ++k) u = (u << 8) | static_cast<std::uint8_t>(p[k]);
  // A four-byte integer is sign-extended.
  if (len(i) == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  return static_cast<std::int64_t>(u);
}

Result<void> Conn::Finish() {
  for (;;) {
    const PostgresPollingStatusType st = PQconnectPoll(pg_);
    if (st == PGRES_POLLING_OK) return {};
    if (st == PGRES_POLLING_FAILED) return Fail(Lost());
    if (auto ok = wait(st == PGRES_POLLING_READING ? POLLIN : POLLOUT); !ok) return ok;
  }
}

Result<ResultPtr> Conn::Exec(const char* sql) {
  if (broken_) return Fail(PgError("connection lost"));
  if (PQsendQuery(pg_, sql) == 0) return Fail(Lost());
  return await();
}

Result<ResultPtr> Conn::Run(const std::string& sql, const Params& p) {
  if (broken_) return Fail(PgError("connection lost"));
  auto it = names_.find(sql);
  if (it == names_.end()) {
    std::string name = "s" + std::to_string(names_.size());
    if (PQsendPrepare(pg_, name.c_str(), sql.c_str(), p.Count(), p.Types()) == 0) return Fail(Lost());
    if (auto ok = await(); !ok) return Fail(ok.error());
    it = names_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  p.Arrays(values, lengths, formats);
  if (PQsendQueryPrepared(pg_, it->second.c_str(), p.Count(), values.data(), lengths.data(), formats.data(), 1) == 0) {
    return Fail(Lost());
  }
  return await();
}

Error Conn::Lost() {
  broken_ = true;
  return PgError(Trimmed(PQerrorMessage(pg_)));
}

// Waits until the socket is ready for `events`, no later than the
// deadline. A connection that missed it is broken: its server may still be
// working on what was sent, and nothing more is sent on it.
Result<void> Conn::wait(short events) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      broken_ = true;
      return Fail(PgError("the database did not answer in time"));
    }
    pollfd pfd[2] = {{PQsocket(pg_), events, 0}, {stop_, POLLIN, 0}};
    const int n = ::poll(pfd, stop_ >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) return Fail(Lost());
    if (n > 0 && stop_ >= 0 && pfd[1].revents != 0) {
      broken_ = true;
      return Fail(PgError("stopped"));
    }
    if (n > 0) return {};
  }
}

// Waits for every result of the query sent, no later than the deadline:
// the server cancels a slow statement itself, this catches a server that
// stopped answering at all. Returns the last result, or the first error.
Result<ResultPtr> Conn::await() {
  state_.clear();
  ResultPtr last, failed;
  // The query may still sit in libpq's buffer (a full socket).
  for (;;) {
    const int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) return Fail(Lost());
    if (auto ok = wait(POLLIN | POLLOUT); !ok) return Fail(ok.error());
    if (PQconsumeInput(pg_) == 0) return Fail(Lost());
  }
  for (;;) {
    while (PQisBusy(pg_) != 0) {
      if (auto ok = wait(POLLIN); !ok) return Fail(ok.error());
      if (PQconsumeInput(pg_) == 0) return Fail(Lost());
    }
    ResultPtr r(PQgetResult(pg_));
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      last = std::move(r);
    } else if (!failed) {
      failed = std::move(r);
    }
  }
  if (failed) {
    const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
    state_ = state != nullptr ? state : "";
    // The primary message only: the detail may quote the row's values.
    const char* primary = PQresultErrorField(failed.get(), PG_DIAG_MESSAGE_PRIMARY);
    std::string text = primary != nullptr ? primary : Trimmed(PQresultErrorMessage(failed.get()));
    if (state_.starts_with("23")) return Fail(Error::Fixed(ErrConflict).Wrap(text));
    return Fail(PgError(text));
  }
  if (!last) return Fail(Lost());
  return last;
}

Result<std::unique_ptr<Conn>> Connect(const PostgresOptions& options, Conn::Clock::time_point deadline,
                                      const char* application_name, int stop) {
  const std::string timeout = std::to_string(options.connect_timeout.count());
  // Ours first: what the connection string says wins. The keepalives
  // notice a peer that vanished while the connection sat in the pool.
  const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "application_name", "dbname",          nullptr};
  const char* values[] = {timeout.c_str(), "1", "30", "10", "3", application_name, options.conninfo.c_str(), nullptr};
  PGconn* pg = PQconnectStartParams(keys, values, 1);
  if (pg == nullptr) return Fail(PgError("out of memory"));
  auto c = std::make_unique<Conn>(pg);
  c->SetStop(stop);
  c->SetDeadline(std::min(deadline, Conn::Clock::now() + options.connect_timeout));
  // libpq's message names the server and the user, never the password.
  if (PQstatus(pg) == CONNECTION_BAD) return Fail(PgError("connect: " + Trimmed(PQerrorMessage(pg))));
  if (auto ok = c->Finish(); !ok) return Fail(ok.error().Wrap("connect"));
  if (PQsetnonblocking(pg, 1) != 0) return Fail(PgError("connect: " + Trimmed(PQerrorMessage(pg))));
  c->SetDeadline(deadline);
  // The server's notices ("already exists, skipping") are not ours to print.
  PQsetNoticeProcessor(
      pg, [](void*, const char*) {}, nullptr);
  const long long ms = options.statement_timeout.count();
  // A session stuck inside a transaction (its process stopped) would hold
  // its rows' locks: the server ends it.
  const std::string settings = Sprintf(
      "SET statement_timeout = %lld; SET lock_timeout = %lld; SET idle_in_transaction_session_timeout = %lld; "
      "SET client_encoding = 'UTF8'",
      ms, ms, 2 * ms + 1000);
  if (auto ok = c->Exec(settings.c_str()); !ok) return Fail(ok.error().Wrap("connect"));
  return c;
}

}  // namespace zel::server::store::pg
