// updateRequiredMessage and ErrorMessage on any 426 body: one line of the
// fixed shape, naming either a sanitised version or "a newer version".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/gateway/client.h"
#include "client/gateway/identity.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_required_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string msg = zel::gateway::updateRequiredMessage(body);
  const std::string head = "this " + zel::gateway::ClientName() + " (" + zel::gateway::ClientVersion() +
                           ") is too old: your gateway requires ";
  const std::string tail = ". Update: " + std::string(zel::gateway::DownloadsURL());
  Check(msg.starts_with(head) && msg.ends_with(tail), "message shape");
  std::string requirement = msg.substr(head.size(), msg.size() - head.size() - tail.size());
  if (requirement != "a newer version") {
    Check(requirement.starts_with("version ") && requirement.ends_with(" or newer"), "requirement shape");
    std::string version = requirement.substr(8, requirement.size() - 8 - 9);
    Check(!version.empty() && zel::gateway::safeToken(version) == version, "version is not a token");
  }
  Check(msg.find_first_of("\r\n") == std::string::npos, "line break in message");
  Check(zel::gateway::ErrorMessage(body, 426) == msg, "ErrorMessage differs for 426");
  (void)zel::gateway::ErrorMessage(body, 502);
  return 0;
}
