#pragma once
// The `trust` command: the Gateway signing keys pinned on first use, and
// forgetting one so that the next connect accepts the key its Gateway
// presents (after the Gateway's key was replaced on purpose).

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"
#include "client/cli/command.h"

namespace zel::cli {

// `zel trust`: every pin, or a line saying there is none.
Result<void> runTrustList(std::FILE* out);
// `zel trust reset GATEWAY`: forgets the pin of that exact address; an error
// when there is none.
Result<void> runTrustReset(const std::string& address, std::FILE* out);

std::unique_ptr<Command> newTrustCmd();

}  // namespace zel::cli
