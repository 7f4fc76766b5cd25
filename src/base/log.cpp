/*
 * Builds the complete line, prefix and newline included, before taking the one mutex, then hands
 * it to the sink if one is set, or else writes and flushes it to the chosen file.
 */
#include "base/log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "base/error.h"

namespace zel::log {
namespace {

std::mutex mu;
std::FILE* out_file = nullptr;  // nullptr means standard error
std::function<void(std::string_view)> out_sink;

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void SetOutput(std::FILE* file) {
  std::lock_guard lock(mu);
  out_file = file;
  // Print prefers a sink to a file, so a sink left in place would hide the new file.
  out_sink = nullptr;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu);
  out_sink = std::move(sink);
}

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  if (out_sink) {
    // Runs with the mutex held, so a sink must not call back into this logger.
    out_sink(line);
    return;
  }
  std::FILE* f = out_file != nullptr ? out_file : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VSprintf(format, ap);
  va_end(ap);
  Print(msg);
}

}  // namespace zel::log
