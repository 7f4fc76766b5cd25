/*
 * Runs a private PostgreSQL server from a temporary directory for the tests of one program. The
 * constructor calls init(), which finds the server programs, creates a cluster with a random
 * password, appends settings and ends in Start(). As() switches commands to the user nobody when
 * the test runs as root, because PostgreSQL refuses to run as root. CreateDatabase() then connects
 * through libpq and hands out connection strings for new databases, while Freeze() and Thaw()
 * signal the server's processes directly.
 */
#include "support/postgres.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "support/process.h"

namespace zel::testing {
namespace {

// The directory of the newest installed server's programs, or ZEL_PG_BINDIR.
std::string FindBinDir() {
  if (const char* env = std::getenv("ZEL_PG_BINDIR"); env != nullptr && *env != '\0') return env;
  std::vector<std::string> found;
  std::error_code ec;
  // With ec passed, a missing directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (::access((e.path() / "bin/initdb").c_str(), X_OK) == 0) found.push_back(e.path() / "bin");
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return found.back();
}

// A file that cannot be opened reads as "", which callers treat as no content.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

PostgresServer& PostgresServer::Shared() {
  // Built on the first call, once even with several threads, and destroyed at normal program exit,
  // which stops the server and removes its directory.
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  if (!init() && error_.empty()) error_ = "PostgreSQL did not start";
}

PostgresServer::~PostgresServer() {
  // The server has to stop before its files are removed. A failed init() may leave a directory but
  // no running server, hence the two separate checks.
  if (running_) Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PostgresServer::init() {
  bin_ = FindBinDir();
  if (bin_.empty()) {
    error_ = "no PostgreSQL server programs under /usr/lib/postgresql (install the postgresql package)";
    return false;
  }
  // /tmp itself when root: the server's user must be able to reach it.
  std::string templ = (::geteuid() == 0 ? std::string("/tmp") : TempRoot()) + "/zel-pg-XXXXXX";
  // mkdtemp writes the final name over the X's in templ and creates the directory with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    error_ = "mkdtemp: " + std::string(std::strerror(errno));
    return false;
  }
  dir_ = templ;

  Bytes raw(16);
  if (auto got = crypto::RandomBytes(raw); !got) {
    error_ = got.error().Text();
    return false;
  }
  const std::string pw = HexEncode(raw);
  passfile_ = dir_ + "/passfile";
  // The fields are host, port, database, user and password, so this entry matches user zel on any
  // server. A hex password holds no ':' or '\' that would need escaping. libpq ignores a password
  // file that group or others can access.
  if (!WriteFile(passfile_, "*:*:*:zel:" + pw + "\n", 0600) || !WriteFile(dir_ + "/pwfile", pw + "\n", 0600)) {
    error_ = "cannot write the password files";
    return false;
  }
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      error_ = "no user nobody to run PostgreSQL as";
      return false;
    }
    // The server's user owns the directory (its socket lives there) and
    // reads the initial password once; the client's password file stays
    // root's.
    if (::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
        ::chown((dir_ + "/pwfile").c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      error_ = "chown: " + std::string(std::strerror(errno));
      return false;
    }
  }
  auto init = RunProgram(As({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "zel", "--auth=scram-sha-256",
                             "--pwfile=" + dir_ + "/pwfile", "--no-locale", "-E", "UTF8", "--no-sync"}));
  ::unlink((dir_ + "/pwfile").c_str());
  if (init.exit_code != 0) {
    error_ = Sprintf("initdb failed (exit %d): ", init.exit_code) + init.out + init.err;
    return false;
  }
  // Only the socket in the private directory; durability is not tested
  // here, so no waiting for the disk.
  std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
  // These lines follow those initdb wrote, and the last setting of a name wins. The port only
  // becomes part of the socket's file name here, so it cannot clash with another server on 5432;
  // ConnInfo() must name the same one.
  conf << "listen_addresses = ''\n"
       << "unix_socket_directories = '" << dir_ << "'\n"
       << "port = 5432\n"
       << "max_connections = 300\n"
       << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  // Closing first flushes the buffer, so a failed write shows in the check below.
  conf.close();
  if (!conf) {
    error_ = "cannot write postgresql.conf";
    return false;
  }
  return Start();
}

std::vector<std::string> PostgresServer::As(std::vector<std::string> argv) const {
  if (::geteuid() != 0) return argv;
  // The "--" ends runuser's own options, leaving those that follow to the program being run.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  return argv;
}

// Returns "" on success, else the output with the server's log. pg_ctl waits up to 60 seconds,
// less than the 90 allowed to the process, so it can report its own timeout. Fast mode matters for
// stopping: clients are disconnected rather than waited for.
std::string PostgresServer::pgctl(const std::string& action) {
  auto r = RunProgram(
      As({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-m", "fast", action}),
      RunOptions{{}, {}, std::chrono::seconds(90), {}});
  if (r.exit_code == 0) return "";
  return "pg_ctl " + action + " failed: " + r.out + r.err + "\n" + Log();
}

bool PostgresServer::Start() {
  if (auto e = pgctl("start"); !e.empty()) {
    error_ = e;
    return false;
  }
  running_ = true;
  // A successful restart wipes an earlier failure.
  error_.clear();
  return true;
}

bool PostgresServer::Stop() {
  auto e = pgctl("stop");
  // After a failed stop running_ stays true, so the destructor tries once more.
  running_ = !e.empty();
  return e.empty();
}

namespace {

// The server's main process and its children, main first.
std::vector<pid_t> ServerProcesses(const std::string& data) {
  std::vector<pid_t> out;
  std::istringstream pidfile(ReadText(data + "/postmaster.pid"));
  long main = 0;
  // The first line of postmaster.pid is the main process's ID; without the file the result is
  // empty.
  if (!(pidfile >> main) || main <= 0) return out;
  out.push_back(static_cast<pid_t>(main));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, not ')'.
    const std::string stat = ReadText(e.path().string() + "/stat");
    // For "12 (a b) S 7 ..." the rest starts at " S 7", giving state S and parent 7. A process
    // that ended during the scan reads as "" and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == main) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

// Call Thaw() before Stop(): a suspended server does not act on the shutdown signal until it is
// continued.
bool PostgresServer::Freeze() {
  auto pids = ServerProcesses(dir_ + "/data");
  if (pids.empty()) return false;
  // The main process first, so that it starts no child meanwhile.
  for (pid_t p : pids) {
    if (::kill(p, SIGSTOP) != 0) return false;
  }
  return true;
}

bool PostgresServer::Thaw() {
  auto pids = ServerProcesses(dir_ + "/data");
  bool ok = !pids.empty();
  // kill stands left of && so that every process is continued even after one has failed.
  for (pid_t p : pids) ok = ::kill(p, SIGCONT) == 0 && ok;
  return ok;
}

std::string PostgresServer::Log() const { return ReadText(dir_ + "/server.log"); }

std::string PostgresServer::ConnInfo(const std::string& dbname) const {
  // libpq takes a host starting with '/' as the socket's directory. The values are unquoted, so
  // dbname must hold no spaces.
  return "host=" + dir_ + " port=5432 user=zel dbname=" + dbname + " passfile=" + passfile_;
}

std::string PostgresServer::CreateDatabase(std::string* why) {
  if (!ok()) {
    if (why) *why = error_;
    return "";
  }
  // Unique within this server, which this program alone uses.
  const std::string name = "zel_test_" + std::to_string(++databases_);
  // CREATE DATABASE needs a connection to an existing database, and initdb always makes
  // "postgres". PQconnectdb returns an object even when connecting fails, so PQfinish runs on both
  // paths, after the message has been copied.
  PGconn* pg = PQconnectdb(ConnInfo("postgres").c_str());
  std::string failure;
  if (PQstatus(pg) != CONNECTION_OK) {
    failure = PQerrorMessage(pg);
  } else {
    PGresult* r = PQexec(pg, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) failure = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(pg);
  if (!failure.empty()) {
    if (why) *why = "create database: " + failure;
    return "";
  }
  return ConnInfo(name);
}

}  // namespace zel::testing
