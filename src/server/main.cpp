// zel-gateway: the Gateway that zel clients ask for short-lived SSH
// certificates. Runs one command; its error, if any, is printed here.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/cmd/commands.h"

int main(int argc, char** argv) {
  // Every command holds keys in memory (the CA's, the signing key, the
  // second-factor sealing key): no core file, and no other process of the
  // same user reading this one's memory through ptrace or /proc.
  const rlimit no_core{0, 0};
  ::prlimit(0, RLIMIT_CORE, &no_core, nullptr);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  zel::log::SetOutput(stderr);
  auto ok = zel::server::cmd::Run(std::move(args), stdout);
  std::fflush(stdout);
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.error().Text().c_str());
    return 1;
  }
  return 0;
}
