#pragma once
// Host names for shell completion: the Gateway's server list, kept in a
// small cache (~/.zel/hosts.cache) so that a prompt never waits for more
// than a moment. Every failure is silent: completion then offers what the
// cache has, or nothing.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/command.h"
#include "client/cli/settings.h"

namespace zel::cli {

// A cache older than this is refreshed (or, when that fails, tried again
// after this long once more).
inline constexpr std::chrono::minutes kHostsCacheAge{5};
// The most a refresh may take.
inline constexpr std::chrono::milliseconds kHostsRefreshTimeout{1500};

// $HOME/.zel/hosts.cache; empty when there is no home directory.
std::string hostsCachePath();

// A name a shell may be handed: letters, digits, ".", "-", "_", not
// starting with "-". Anything else from the Gateway is left out, since the
// completion scripts put the names into shell words.
bool completableHost(std::string_view name);

// The cached names, refreshed first when the cache is older than
// kHostsCacheAge. Never fails.
std::vector<std::string> completionHosts(const Settings& settings);

// The hidden command the completion scripts run: one name per line.
std::unique_ptr<Command> newCompleteHostsCmd();

}  // namespace zel::cli
