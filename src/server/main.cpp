// zel-gateway: the Gateway that zel clients ask for short-lived SSH
// certificates. Runs one command; its error, if any, is printed here.

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/cmd/commands.h"

int main(int argc, char** argv) {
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
