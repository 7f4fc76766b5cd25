#pragma once
// TCP sockets on 127.0.0.1 for tests (all test traffic stays on loopback).

#include "base/fs.h"

namespace zel::testing {

struct LoopbackSocket {
  UniqueFd fd;  // invalid when the port could not be bound (or listened on)
  int port = 0;
};

// A socket bound to 127.0.0.1:port (0: a free port the system picks), with
// SO_REUSEADDR so that a port just closed can be taken again. With `listen`
// it accepts connections; without, the port refuses them while it lives.
LoopbackSocket BindLoopback(int port = 0, bool listen = true);

// A socket connected to 127.0.0.1:port (connecting when `flags` holds
// SOCK_NONBLOCK), or an invalid one.
UniqueFd ConnectLoopback(int port, int flags = 0);

// Whether something accepts connections on 127.0.0.1:port now.
bool LoopbackPortAnswers(int port);

}  // namespace zel::testing
