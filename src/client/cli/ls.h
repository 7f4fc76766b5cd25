#pragma once
// `zel ls`: the servers this device may reach, from the Gateway's server list.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/cli/command.h"
#include "client/cli/settings.h"
#include "protocol/records.h"

namespace zel::cli {

// The device key ID (the key is loaded and dropped at once). A missing key
// is the error "this device is not enrolled: run 'zel enroll' first".
Result<std::string> deviceKeyID();

// The servers listed for this device by the Gateway at settings.gatewayURL.
// Errors: the not-enrolled one above, "device key error: %w", and "could not
// list the servers of <gateway>: %w".
Result<std::vector<protocol::Server>> listServers(const Settings& settings);

// The columns a text takes in a terminal (code points).
std::size_t displayWidth(std::string_view s);

// The ports of one entry: its list, else its port, else none.
std::vector<std::int64_t> serverPorts(const protocol::Server& s);

// One line per server, the host names padded to one column, then the ports
// joined with ", " ("-" when none is known); host names made terminal-safe.
std::string formatServers(const std::vector<protocol::Server>& servers);
// A JSON array of {"host": ..., "ports": [...]}, one line.
std::string formatServersJSON(const std::vector<protocol::Server>& servers);

Result<void> runLs(const Settings& settings, std::FILE* out);

std::unique_ptr<Command> newLsCmd();

}  // namespace zel::cli
