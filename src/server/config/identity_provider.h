#pragma once
// The [[identity_provider]] entries of the configuration (config.cpp hands
// them here): each read and checked, the names unique.

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "server/config/config.h"

namespace zel::server::config {

// `list`: the file's "identity_provider" value, which must be a list of
// tables. Errors name the file and line.
Result<std::vector<IdentityProvider>> ReadIdentityProviders(const toml::node& list, const std::string& source);

// A person's or group's name as accounts keep it: 1 to 64 of a-z, 0-9, '.',
// '_', '-', starting with a letter or digit.
bool GoodPersonName(std::string_view name);

}  // namespace zel::server::config
