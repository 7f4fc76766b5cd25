#pragma once
// Why ssh refused a host's key, when zel's known-hosts file (the Gateway's
// host CA) was in force. ssh shows the key it was offered to a
// KnownHostsCommand, which only notes it (type and base64 blob) in a file of
// the launch's private directory; after a failed run zel reads that note and
// checks the key itself, so no second connection is made to look.

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"

namespace zel::session {

// The KnownHostsCommand value that notes the offered key in `record`; empty
// when the path cannot be written into ssh's command line safely.
std::string hostKeyObserver(std::string_view record);

// Whether the ssh on PATH knows KnownHostsCommand (OpenSSH 8.5 and later;
// an older one would refuse to start with it): asked with ssh -G.
bool sshTakesKnownHostsCommand();

// The reason a key ssh was offered for `host` fails with the host CA
// (`ca_blob`, SSH wire encoding) at `now`, or empty when it passes (ssh
// failed for another reason). `remembered`: the base64 blobs the user's own
// known_hosts holds for the host, to tell a changed key from an unknown one.
// `seen` is the observer's note: "<type> <base64 blob>".
std::string hostKeyRefusal(std::string_view seen, std::string_view host, const Bytes& ca_blob, const Time& now,
                           const std::vector<std::string>& remembered);

// The base64 key blobs ~/.ssh/known_hosts holds for host (and port, when
// not 22), as ssh-keygen -F finds them (hashed names included); none when
// there is no such file or ssh-keygen.
std::vector<std::string> rememberedHostKeys(std::string_view host, std::int64_t port);

}  // namespace zel::session
