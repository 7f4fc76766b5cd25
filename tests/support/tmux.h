#pragma once
// A private tmux server for tests that need a real terminal: one session "t"
// running a command, its screen read back as text.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace zel::testing {

class Tmux {
 public:
  explicit Tmux(const std::string& socket) : socket_(socket) {}
  ~Tmux() { Cmd({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool Available() { return RunProgram({"/bin/sh", "-c", "command -v tmux"}).exit_code == 0; }

  RunResult Cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    return RunProgram(args);
  }
  // Starts session "t" with the given size running `command` under /bin/sh.
  bool Start(const std::string& command, int width = 80, int height = 10) {
    return Cmd({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height), "/bin/sh",
                "-c", command})
               .exit_code == 0;
  }
  std::string Capture() { return Cmd({"capture-pane", "-p", "-t", "t"}).out; }
  bool WaitFor(const std::string& text, int tenths = 50) {
    for (int i = 0; i < tenths * 2; ++i) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    Cmd(args);
  }

 private:
  std::string socket_;
};

}  // namespace zel::testing
