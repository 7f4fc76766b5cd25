#pragma once
// An exclusive lock held on a file for as long as its descriptor is open:
// the kernel lets go of it on every ending of the holder, SIGKILL included,
// so a killed holder never leaves it taken.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

class SignalWatch;

struct FileLock {
  UniqueFd fd;          // the lock goes with it
  bool waited = false;  // another holder had it first
  int fatal = 0;        // the terminating signal that ended the wait
};

// Takes the lock on `path` (the file made with mode 0600 when missing). When
// another holds it, `waiting` runs once and the wait goes on until `limit`,
// waking for the terminating signals of `sigs` when given (ending with
// `fatal` set). Errors: "open <path>: ...", "<path>: still held by another
// run after <limit>".
Result<FileLock> takeFileLock(const std::string& path, std::chrono::milliseconds limit, SignalWatch* sigs = nullptr,
                              const std::function<void()>& waiting = {});

// ~/.zel/<name>, made with mode 0700 (and set to it) when missing.
Result<std::string> privateZelDir(const std::string& name);

}  // namespace zel::session
