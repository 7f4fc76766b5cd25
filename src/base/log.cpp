/*
 * Drops messages below the set level, puts a local timestamp and a level tag in front of the rest,
 * and hands each line to a sink or a stdio stream. The printf-style entry points go through VLogf
 * and the plain ones through Log; both test Enabled and then meet in Write. Write builds the whole
 * line before it takes the mutex, so the lock covers just the delivery. An installed sink takes
 * precedence over the stream.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "base/check.h"
#include "base/strings.h"

namespace zel::log {
namespace {

// Guards out_file and out_sink. The level is atomic instead, so a dropped message takes no lock.
std::mutex mu;
std::FILE* out_file = nullptr;  // nullptr means standard error
std::function<void(std::string_view)> out_sink;
std::atomic<Level> min_level{Level::kInfo};

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm; localtime would share one static buffer between threads.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string_view Tag(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug: ";
    case Level::kInfo:
      return "";
    case Level::kWarn:
      return "warning: ";
    case Level::kError:
      return "error: ";
  }
  ZEL_UNREACHABLE("a log level without a tag");
}

void Write(std::string_view message, Level level) {
  std::string line = Prefix();
  line.append(Tag(level)).append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  if (out_sink) {
    // The sink runs with mu held, so it must not write a log line itself: the mutex is not
    // recursive.
    out_sink(line);
    return;
  }
  std::FILE* f = out_file != nullptr ? out_file : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void VLogf(Level level, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void VLogf(Level level, const char* format, va_list ap) {
  // Tested before formatting, so a dropped message does not pay for VSprintf.
  if (!Enabled(level)) return;
  Write(VSprintf(format, ap), level);
}

}  // namespace

void SetOutput(std::FILE* file) {
  std::lock_guard lock(mu);
  out_file = file;
  // Write prefers the sink, so the new stream would get nothing while one stayed set.
  out_sink = nullptr;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu);
  // An empty function removes the sink and brings the stream back.
  out_sink = std::move(sink);
}

void SetLevel(Level level) { min_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return min_level.load(std::memory_order_relaxed); }
bool Enabled(Level level) { return level >= GetLevel(); }

Result<Level> ParseLevel(std::string_view text) {
  struct Name {
    std::string_view name;
    Level level;
  };
  constexpr Name kNames[] = {{"debug", Level::kDebug},
                             {"info", Level::kInfo},
                             {"warn", Level::kWarn},
                             {"warning", Level::kWarn},
                             {"error", Level::kError}};
  for (const Name& n : kNames) {
    if (EqualFoldASCII(text, n.name)) return n.level;
  }
  return Fail(Errorf("unknown log level \"%.*s\" (want debug, info, warn or error)", static_cast<int>(text.size()),
                     text.data()));
}

void Log(Level level, std::string_view message) {
  if (Enabled(level)) Write(message, level);
}

void Logf(Level level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLogf(level, format, ap);
  va_end(ap);
}

void Debugf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLogf(Level::kDebug, format, ap);
  va_end(ap);
}

void Warnf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLogf(Level::kWarn, format, ap);
  va_end(ap);
}

void Print(std::string_view message) { Log(Level::kInfo, message); }

void Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLogf(Level::kInfo, format, ap);
  va_end(ap);
}

}  // namespace zel::log
