#pragma once
// Process-wide settings, set once while the command line is parsed and read
// by the command actions afterwards.

#include <string>

namespace zel::cli {

inline constexpr const char* Version = ZEL_VERSION;

// The Gateway base address (flag --gateway, else ZEL_GATEWAY, else the loopback default).
extern std::string gatewayURL;
// The log server address (flag --log-server, else ZEL_LOG_SERVER, else the loopback default).
extern std::string logServerAddr;

}  // namespace zel::cli
