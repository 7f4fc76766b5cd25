#pragma once
// `zel sessions` and `zel play`: the recordings under ~/.zel/sessions, and
// replaying one in the terminal.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/cli/command.h"
#include "client/cli/settings.h"
#include "client/recorder/recordings.h"

namespace zel::cli {

// "1h02m03s", "4m05s", "7s" (whole seconds, rounded down).
std::string formatDuration(double seconds);
// "512 B", "4.2 KiB", "3.0 MiB".
std::string formatSize(std::int64_t bytes);

// One line per recording, newest first: when (local time), target,
// duration, size, file; columns aligned, texts from the files made
// terminal-safe.
std::string formatRecordings(const std::vector<recorder::RecordingInfo>& list);
std::string formatRecordingsJSON(const std::vector<recorder::RecordingInfo>& list);

std::unique_ptr<Command> newSessionsCmd();
std::unique_ptr<Command> newPlayCmd();

}  // namespace zel::cli
