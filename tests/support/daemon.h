#pragma once
// A long-running program under test (a Gateway): started with standard
// input from /dev/null, standard error into a log file, and standard output
// read until its first line, which such programs print once they listen.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zel::testing {

class Daemon {
 public:
  Daemon() = default;
  // Starts argv[0] (a path) and waits up to `limit` for the first line.
  Daemon(const std::vector<std::string>& argv, const std::string& log_file,
         std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first line without its line feed (empty when none came).
  const std::string& FirstLine() const { return first_line_; }
  // The standard error so far.
  std::string Log() const;

  // Sends `sig`, waits up to `limit` (then SIGKILL) and returns the exit
  // status, or 128 + the signal that ended it; -1 when it was not running.
  int Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::string first_line_, log_file_;
};

}  // namespace zel::testing
