/*
 * Creates a new state through InitState and prints what an operator needs next: where the keys and
 * the configuration lie, and the two CA lines to paste into sshd's and ssh's files. Printing
 * starts only after InitState has succeeded, so a failed init leaves the output empty.
 */
#include "server/cmd/commands.h"
#include "server/cmd/state.h"

namespace zel::server::cmd {

Result<void> runInit(const std::string& state, const std::string& key_type, std::FILE* out) {
  ZEL_TRY_ASSIGN_WRAP(auto r, InitState(state, key_type), "init");
  std::fprintf(out, "Initialized zel-gateway state in %s\n", r.paths.dir.c_str());
  std::fprintf(out, "  Configuration:  %s\n", r.paths.config.c_str());
  // Just the first 16 characters of the ID are shown, as runServe logs it, so the two can be
  // compared by eye.
  std::fprintf(out, "  Signing key:    %s (%s, ID %s)\n", r.paths.signing_key.c_str(), r.signing_key_type.c_str(),
               r.signing_key_id.substr(0, 16).c_str());
  std::fprintf(out, "  CA key:         %s (%s)\n", r.paths.ca_key.c_str(), r.ca_fingerprint.c_str());
  std::fprintf(out, "\nSSH servers trust certificates from this Gateway with this line in the file\n");
  std::fprintf(out, "named by sshd's TrustedUserCAKeys (it is also stored in %s):\n\n", r.paths.ca_pub.c_str());
  std::fprintf(out, "%s\n", r.ca_line.c_str());
  std::fprintf(out, "\nHosts set up with 'zel-gateway host setup NAME --host-key FILE' present certificates\n");
  std::fprintf(out, "from the host CA (%s, in %s); ssh trusts them with\n", r.host_ca_fingerprint.c_str(),
               r.paths.host_ca_pub.c_str());
  std::fprintf(out, "this line in a known-hosts file (zel clients fetch it by themselves):\n\n");
  std::fprintf(out, "@cert-authority * %s\n", r.host_ca_line.c_str());
  return {};
}

}  // namespace zel::server::cmd
