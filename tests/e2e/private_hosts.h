#pragma once
// Runs zel in a mount namespace of its own whose /etc/hosts is a file of the
// test's, so test host names (db1, db2, ...) resolve there to loopback and
// never through the machine's resolver. Needs `unshare -m` (root in CI).

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {

struct PrivateHostsRun {
  std::string root;  // holds hosts, bin/ (first on PATH) and the inputs
  std::string home, tmp, gateway_url;
  int runs = 0;
};

// zel ARGS with `input` on its standard input, under `run.root`/hosts.
inline RunResult RunZelWithPrivateHosts(PrivateHostsRun& run, const std::vector<std::string>& args,
                                        const std::string& input) {
  const std::string in = run.root + "/stdin-" + std::to_string(run.runs++);
  std::ofstream(in) << input;
  std::vector<std::string> argv = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind \"$ZEL_E2E_HOSTS\" /etc/hosts && exec \"$0\" \"$@\" < \"$ZEL_E2E_STDIN\"",
      ZEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  RunOptions opts;
  opts.env = {
      {"HOME", run.home},
      {"TMPDIR", run.tmp},
      {"PATH", run.root + "/bin:" + (path ? path : "/usr/bin:/bin")},
      {"ZEL_GATEWAY", run.gateway_url},
      {"USER", CurrentUser()},
      {"ZEL_HOLD_WINDOW", std::nullopt},
      {"ZEL_LOG_SERVER", std::nullopt},
      {"ZEL_CLIENT_ID", std::nullopt},
      {"ZEL_E2E_HOSTS", run.root + "/hosts"},
      {"ZEL_E2E_STDIN", in},
  };
  opts.timeout = std::chrono::seconds(60);
  return RunProgram(argv, opts);
}

}  // namespace zel::testing
