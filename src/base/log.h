#pragma once
// The process-wide logger: each message becomes one line with the local date
// and time in front ("2026/12/15 03:39:41 "), and a newline when it has none.
// Safe to call from several threads; a line is written in one piece.
//
// Lines have a level; those below the set level (info by default) are
// dropped. Info lines look as they always have; the others carry their level
// after the time ("2026/12/15 03:39:41 warning: ...").

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace zel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// Where lines go. The default is standard error; main points it at standard output.
void SetOutput(std::FILE* file);
// Tests capture lines in a buffer through a sink.
void SetSink(std::function<void(std::string_view line)> sink);

// Lines below this level are dropped.
void SetLevel(Level level);
Level GetLevel();
// Whether a line at this level would be written (to skip costly formatting).
bool Enabled(Level level);
// "debug", "info", "warn" (or "warning"), "error", in any case; anything else fails.
Result<Level> ParseLevel(std::string_view text);

void Log(Level level, std::string_view message);
void Logf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Info lines (errors use Logf(Level::kError, ...): Errorf makes an error value).
void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zel::log
