#pragma once
// The one principal a certificate carries: "<login>@<canonical host>", so a
// certificate approved for one login on one host opens nothing else. Each
// host's sshd accepts only the principals that name itself.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::protocol {

// The host as certificates and answers name it: lower case, one trailing dot
// removed. Refuses ("invalid host name %q") an empty name, one longer than 253
// bytes, one starting with '.' or '-', one with an empty label, and any byte
// but letters, digits, '.', '-', '_' and ':' (IPv6 addresses).
Result<std::string> CanonicalHostName(std::string_view host);

// "<login>@<CanonicalHostName(host)>". Refuses ("invalid login %q") an empty
// login or one holding '@', ',', a space or a control byte, which would make
// the principal ambiguous or a list.
Result<std::string> LoginPrincipal(std::string_view login, std::string_view host);

}  // namespace zel::protocol
