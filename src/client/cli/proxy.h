#pragma once
// `zel proxy LOGIN HOST PORT`: the ProxyCommand that takes every ssh of a
// configured host through the connect road. Standard output carries only the
// connection; progress, the approval wait and refusals go to standard
// error. The key and certificate reach that ssh through a one-key agent of
// this run (in memory only, for ssh's process only, gone when it ends), so
// the ssh_config block for a host carries exactly these lines (HOME written
// out; ssh expands %r, %h and %p the same way in both):
//
//   ProxyCommand /path/to/zel proxy %r %h %p
//   IdentityAgent HOME/.zel/agent/%r@%h:%p
//   IdentitiesOnly no
//
// and neither CertificateFile nor ConnectTimeout (an approval may take
// minutes; ssh's time limit would cut it short). ssh reads IdentityFile and
// CertificateFile when it starts the proxy, before any approval, so files
// cannot carry the certificate; it asks the agent only once the connection
// is up. With IdentitiesOnly yes ssh would use only agent keys that match
// those files, and so not this one. PORT 22 is taken as "not given": the
// Gateway's server list names the host's port then.

#include <memory>

#include "client/cli/command.h"

namespace zel::cli {

std::unique_ptr<Command> newProxyCmd();

}  // namespace zel::cli
