#pragma once
// Shared pieces of the launch tests: a stand-in "ssh" put first on PATH that
// records what it was given and behaves as STANDIN_MODE says, and a private
// HOME and TMPDIR for each test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "support/scoped_env.h"

namespace zel::session::testing {

using zel::testing::ScopedEnv;

// The stand-in records its arguments, the temporary directory, the modes of
// the directory and both files, the certificate file, and the public key
// that ssh-keygen reads from the key file and its terminal's starting mode
// ("tty-start"), turns the terminal's echo off as ssh does; then, by
// STANDIN_MODE:
//   exit (default)  prints a line on stdout and on stderr, exits STANDIN_CODE
//   cat             echoes every input line as "got:<line>", exits 0 at EOF
//   signal          ends itself with SIGTERM
//   burst           prints 1..20000, one per line, and exits 0 at once
//   stream          puts its terminal into raw mode (as ssh -tt does), copies
//                   the file STANDIN_DATA to it unchanged and exits 0
//   orphan          leaves a process behind that keeps the terminal open
//                   (its pid in "orphan"), prints a line and exits 0
//   prompt          as ssh asking a question: a line on stdout, then (a
//                   moment later) a question on /dev/tty with echo on, the
//                   answer on stdout, a tab line, then raw mode and two
//                   lines cut by a bare line feed
//   interactive     prints its terminal size and whether it has a controlling
//                   terminal, reports SIGWINCH, answers "size" lines, echoes
//                   others, exits N on "exit N"
inline constexpr const char* kStandInScript = R"sh(#!/bin/bash
d="$STANDIN_DIR"
printf '%s\n' "$@" > "$d/argv"
key=""; prev=""
for a in "$@"; do [ "$prev" = "-i" ] && key="$a"; prev="$a"; done
dirname "$key" > "$d/tmpdir"
stat -c %a "$(dirname "$key")" "$key" "$key-cert.pub" > "$d/modes" 2>&1
cp "$key-cert.pub" "$d/cert" 2>/dev/null
ssh-keygen -y -f "$key" > "$d/pub" 2>&1
echo $$ > "$d/pid"; echo $PPID > "$d/ppid"
# The terminal's mode as the launch gave it, then echo off, as ssh turns it
# off when it puts its terminal into raw mode.
stty -a > "$d/tty-start" 2>&1
stty -echo 2>/dev/null
case "${STANDIN_MODE:-exit}" in
  exit)
    echo "out line"; echo "err line" >&2
    exit "${STANDIN_CODE:-0}";;
  cat)
    while IFS= read -r line; do echo "got:$line"; done
    exit 0;;
  signal)
    kill -TERM $$;;
  burst)
    seq 1 20000
    exit 0;;
  stream)
    stty raw -echo
    cat "$STANDIN_DATA"
    exit 0;;
  orphan)
    (trap '' HUP; exec sleep 60) &
    echo $! > "$d/orphan"
    echo "left one behind"
    exit 0;;
  prompt)
    echo "before"
    sleep 0.2
    stty echo
    printf 'Continue? ' > /dev/tty
    IFS= read -r answer
    stty -echo
    printf 'answer:%s\n\tindented\n' "$answer"
    stty raw -echo
    printf 'raw\nline'
    exit 0;;
  interactive)
    echo "size: $(stty size)"
    if : </dev/tty; then echo CTTY_OK; fi
    trap 'echo "WINCH $(stty size)"' WINCH
    touch "$d/ready"
    while IFS= read -r line; do
      case "$line" in
        exit*) exit ${line#exit };;
        size) stty size > "$d/size"; echo "size: $(cat "$d/size")";;
        *) echo "got:$line";;
      esac
    done
    exit 0;;
esac
)sh";

// A fixed ephemeral key: seed 32 x 0x07 (the launch driver's default).
struct TestKey {
  std::array<std::uint8_t, 64> priv{};
  std::string authorized;  // "ssh-ed25519 <base64>" as ssh-keygen -y prints it
};

inline TestKey MakeTestKey() {
  TestKey k;
  for (int i = 0; i < 32; ++i) k.priv[static_cast<size_t>(i)] = 7;
  auto pub = crypto::Ed25519PublicFromSeed(std::span<const std::uint8_t, 32>(k.priv.data(), 32));
  EXPECT_TRUE(pub);
  std::copy(pub->begin(), pub->end(), k.priv.begin() + 32);
  Bytes wire = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) wire.push_back(static_cast<std::uint8_t>(c));
  wire.insert(wire.end(), {0, 0, 0, 32});
  wire.insert(wire.end(), pub->begin(), pub->end());
  k.authorized = "ssh-ed25519 " + Base64Encode(wire);
  return k;
}

inline std::string Slurp(const std::string& path) {
  auto t = ReadFile(path);
  return t ? *t : std::string();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A scratch directory with bin/ssh (the stand-in), home/, tmp/ and log/.
class StandInEnv {
 public:
  StandInEnv() {
    auto d = TempDir::Create("zel-launch-test-");
    EXPECT_TRUE(d);
    root_.emplace(std::move(*d));
    for (const char* sub : {"/bin", "/home", "/tmp", "/log"}) {
      std::filesystem::create_directory(root_->Path() + sub);
    }
    EXPECT_TRUE(WriteFile(Bin() + "/ssh", kStandInScript, 0755));
  }
  const std::string& Root() const { return root_->Path(); }
  std::string Bin() const { return Root() + "/bin"; }
  std::string Home() const { return Root() + "/home"; }
  std::string Tmp() const { return Root() + "/tmp"; }
  std::string Log() const { return Root() + "/log"; }
  std::string LogFile(const std::string& name) const { return Slurp(Log() + "/" + name); }
  std::string Path() const {
    const char* p = std::getenv("PATH");
    return Bin() + ":" + (p != nullptr ? p : "/usr/bin:/bin");
  }

 private:
  std::optional<TempDir> root_;
};

}  // namespace zel::session::testing
