#pragma once
// Runs a program to completion for tests: argv, extra environment, standard
// input text; collects standard output, standard error and the exit status.

#include <spawn.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::testing {

struct RunResult {
  int exit_code = -1;   // exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, if any
  std::string out;
  std::string err;
  bool timed_out = false;
  long max_rss_kib = 0;  // the program's peak resident memory
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;  // standard input is a pipe holding this text
  std::chrono::milliseconds timeout{60000};
  std::string cwd;
};

// The program starts with an empty signal mask.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment with `changes` applied (a value sets the
// variable, nullopt removes it), as "NAME=value" strings.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& changes);
// Pointers to the strings followed by a null pointer, for exec's argv and
// envp; the strings must outlive the result.
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// Spawn attributes for a program that starts with an empty signal mask,
// whatever this process blocks.
class CleanSpawnAttr {
 public:
  CleanSpawnAttr();
  ~CleanSpawnAttr();
  CleanSpawnAttr(const CleanSpawnAttr&) = delete;
  CleanSpawnAttr& operator=(const CleanSpawnAttr&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Runs a shell command line and returns its standard output and wait status
// (-1 when the shell could not be started).
std::pair<std::string, int> Shell(const std::string& command);

// The built zel executable.
std::string ZelBinary();

// zel's standard error without the notices it writes on first contact with a
// Gateway ("[zel] the gateway's signing key ... is now pinned for ...", and
// "[zel] the gateway's host CA ... is now pinned for ..."); `notice` and
// `host_ca_notice`, when given, receive those lines (empty when there was
// none).
std::string WithoutPinNotice(const std::string& err, std::string* notice = nullptr,
                             std::string* host_ca_notice = nullptr);

// Runs fn in a child process that has no HOME and a user ID without an entry
// in the password database, in `cwd` (which that user may write); returns
// what fn returned, or nullopt when the child could not be made so (taking
// another user ID needs root) or died.
std::optional<std::string> RunWithoutAnyHome(const std::string& cwd, std::string (*fn)());

}  // namespace zel::testing
