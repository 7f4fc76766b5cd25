#pragma once
// The process-wide logger: each message becomes one line with the local date
// and time in front ("2026/12/15 03:39:41 "), and a newline when it has none.
// Safe to call from several threads; a line is written in one piece.

#include <cstdio>
#include <functional>
#include <string_view>

namespace zel::log {

// Where lines go. The default is standard error; main points it at standard output.
void SetOutput(std::FILE* file);
// Tests capture lines in a buffer through a sink.
void SetSink(std::function<void(std::string_view line)> sink);

void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zel::log
