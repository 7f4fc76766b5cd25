#pragma once
// The program's settings: its version, the two global settings and the flags
// of the commands, gathered in one value. The root command owns the defaults;
// each run starts from a copy, the parser writes the given flags into it, and
// the command's action receives it.

#include <string>
#include <vector>

namespace zel::cli {

inline constexpr const char* Version = ZEL_VERSION;

struct Settings {
  // The Gateway base address (flag --gateway, else ZEL_GATEWAY, else the loopback default).
  std::string gatewayURL;
  // The log server address (flag --log-server, else ZEL_LOG_SERVER, else the loopback default).
  std::string logServerAddr;
  // connect -p/--port; 0 or below means not given.
  long connectPort = 0;
  // connect --reason, else ZEL_REASON: why, sent with the certificate
  // request; empty means none.
  std::string connectReason;
  // connect and scp -L, -R, -D (ssh's port forwarding, repeatable).
  std::vector<std::string> localForwards, remoteForwards, dynamicForwards;
  // connect -A, -X (ssh's agent and X11 forwarding).
  bool forwardAgent = false, forwardX11 = false;
  // ssh-config --pattern (repeatable), --install, --uninstall.
  std::vector<std::string> sshConfigPatterns;
  bool sshConfigInstall = false, sshConfigUninstall = false;
  // play --speed, --idle-limit (seconds; 0: none), --cat.
  double playSpeed = 1;
  double playIdleLimit = 0;
  bool playCat = false;
  // scp -r.
  bool scpRecursive = false;
  // connect: the words after "--", run on the target instead of a shell.
  std::vector<std::string> remoteCommand;
  // enroll --force.
  bool enroll_force = false;
  // version --check.
  bool version_check = false;
  // proxy --agent: the agent socket ssh's IdentityAgent names; empty means
  // ~/.zel/agent/LOGIN@HOST:PORT.
  std::string proxyAgent;
  // ls --json, sessions --json, grants --json.
  bool json = false;
};

// The defaults before any flag: ZEL_GATEWAY and ZEL_LOG_SERVER when set and
// not empty (read now), else the loopback addresses; ZEL_REASON.
Settings DefaultSettings();

}  // namespace zel::cli
