#pragma once
// `zel ssh-config`: an OpenSSH configuration block that sends every ssh to
// this device's Gateway's hosts through `zel proxy`, printed, or installed
// as a file zel owns (~/.zel/ssh_config) that one Include line at the top of
// ~/.ssh/config brings in; --uninstall takes exactly that line away again.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/cli/command.h"
#include "client/cli/settings.h"

namespace zel::cli {

// What the block is made of.
struct SSHConfigBlock {
  std::string zel_path;               // the program ssh runs as its ProxyCommand
  std::string gateway_url;            // passed to it with --gateway
  std::vector<std::string> patterns;  // the Host line's patterns
  std::string known_hosts;            // zel's known-hosts file; empty when no host CA is pinned
};

// The block's text. Errors: no pattern, a pattern that is not a plain ssh
// host pattern, an address or path holding a line break or a double quote.
Result<std::string> sshConfigText(const SSHConfigBlock& block);

// ~/.ssh/config's text with the marker comment and the Include of
// include_path as its first two lines (in the text's own line ending), or
// unchanged when they are there already. created: the file did not exist,
// which the marker records so that uninstalling removes the file again.
std::string withInclude(std::string_view config, std::string_view include_path, bool created);
// The text with exactly the two lines withInclude added taken out, wherever
// they stand; removed_file_too is set when the marker says the file was
// created for them and nothing else is left.
std::string withoutInclude(std::string_view config, std::string_view include_path, bool* remove_file);

// --install under home: writes home/.zel/ssh_config (0600, in 0700) when its
// text changed and the Include into home/.ssh/config (creating ~/.ssh 0700
// and the file 0600 when missing; a symlinked file's target is written, its
// mode kept, through a temporary file and a rename). Reports to out.
Result<void> installSSHConfig(const std::string& home, const std::string& block, std::FILE* out);
// --uninstall: the Include lines out of home/.ssh/config and
// home/.zel/ssh_config removed. Nothing there is not an error.
Result<void> uninstallSSHConfig(const std::string& home, std::FILE* out);

std::unique_ptr<Command> newSSHConfigCmd();

}  // namespace zel::cli
