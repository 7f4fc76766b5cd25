#pragma once
// A throwaway PostgreSQL server for tests, from the distribution's own
// binaries: initdb in a private temporary directory, listening only on a
// Unix socket there, password authentication with a random password that
// clients read from a password file. As root the server runs as "nobody"
// (PostgreSQL refuses root). One server serves a whole test program; each
// test takes a fresh database on it.

#include <string>
#include <vector>

namespace zel::testing {

class PostgresServer {
 public:
  // The program's server, started on first use and stopped when the program
  // ends. When it could not start, ok() is false and error() says why; tests
  // fail on that rather than skip, so a machine without PostgreSQL is
  // noticed.
  static PostgresServer& Shared();

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Creates an empty database and returns a libpq connection string for it
  // (no password in it: it names the password file). Empty on failure, with
  // the reason in `why` when given.
  std::string CreateDatabase(std::string* why = nullptr);
  // The connection string of an existing database.
  std::string ConnInfo(const std::string& dbname) const;

  // Stops the server (fast shutdown: sessions are cut) and starts it again
  // on the same data and socket, for fault tests. True on success.
  bool Stop();
  bool Start();
  // Stops every process of the server with SIGSTOP, and lets them go on
  // (SIGCONT): a database that stops answering without closing anything.
  // True on success.
  bool Freeze();
  bool Thaw();
  // The server's log so far.
  std::string Log() const;

 private:
  bool init();
  // Runs a server program as the server's user.
  std::vector<std::string> As(std::vector<std::string> argv) const;
  std::string pgctl(const std::string& action);

  std::string dir_, bin_, passfile_, error_;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace zel::testing
