/*
 * Lists recorded sessions and replays one of them in the terminal. The sessions command reads the
 * recordings directory and sends the list to formatRecordings or formatRecordingsJSON. The play
 * command goes through runPlay, which opens the cast file and either prints it at once or lets
 * recorder::playCast time it, with Keyboard as its clock and source of keys. During a timed replay
 * the order of setup and teardown matters: signals are watched before the terminal goes raw, and
 * the terminal is restored before a caught signal is raised again.
 */
#include "client/cli/sessions.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include "base/strings.h"
#include "base/unicode.h"
#include "cast/reader.h"
#include "client/cli/ls.h"
#include "client/recorder/player.h"
#include "client/recorder/recorder.h"
#include "client/session/signals.h"
#include "client/session/terminal.h"
#include "json/writer.h"

namespace zel::cli {
namespace {

// Pads by columns shown rather than by bytes, since a name with multi-byte characters would
// otherwise get too few spaces. Text already as wide as asked is returned whole, not cut.
std::string pad(const std::string& s, std::size_t to) {
  std::size_t w = displayWidth(s);
  return w >= to ? s : s + std::string(to - w, ' ');
}

std::string when(const Time& t) {
  auto c = t.Local().Fields();
  return Sprintf("%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute);
}

// The damaged mark takes precedence over whatever user and host hold. "?" needs both to be empty;
// with one missing, the "@" still shows which one is there.
std::string target(const recorder::RecordingInfo& r) {
  if (r.damaged) return "(damaged)";
  if (r.user.empty() && r.host.empty()) return "?";
  return r.user + "@" + r.host;
}

// Repeats after a short write until the data is gone, and retries when a signal interrupts. On
// other failures it drops the rest without telling the caller, so a replay goes on even if its
// output is closed.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Drops the fraction and counts negative time as 0. 3725.9 seconds becomes 3725, hence 1 hour,
// 3725 / 60 % 60 = 2 minutes and 5 seconds: "1h02m05s".
std::string formatDuration(double seconds) {
  auto s = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
  if (s >= 3600) return Sprintf("%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return Sprintf("%lldm%02llds", s / 60, s % 60);
  return Sprintf("%llds", s);
}

// Units step by 1024, so 1536 bytes show as "1.5 KiB". MiB is the largest unit: 5 GiB show as
// "5120.0 MiB".
std::string formatSize(std::int64_t bytes) {
  if (bytes < 1024) return Sprintf("%lld B", static_cast<long long>(bytes));
  if (bytes < 1024 * 1024) return Sprintf("%.1f KiB", static_cast<double>(bytes) / 1024);
  return Sprintf("%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string formatRecordings(const std::vector<recorder::RecordingInfo>& list) {
  std::vector<std::array<std::string, 5>> rows;
  std::array<std::size_t, 5> widths{};
  for (const auto& r : list) {
    // What a file says is shown, never able to drive the terminal.
    rows.push_back({when(r.started), TerminalSafe(target(r)), formatDuration(r.duration), formatSize(r.size),
                    TerminalSafe(r.path)});
    // Widths are taken from the finished cells, this row's included, so the subtractions in the
    // second loop cannot go below zero.
    for (std::size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], displayWidth(rows.back()[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    out += pad(row[0], widths[0]) + "  " + pad(row[1], widths[1]) + "  ";
    // Numbers line up on the right.
    out += std::string(widths[2] - displayWidth(row[2]), ' ') + row[2] + "  ";
    // The path comes last and gets no padding, so a long one does not widen the other rows.
    out += std::string(widths[3] - displayWidth(row[3]), ' ') + row[3] + "  " + row[4] + "\n";
  }
  return out;
}

std::string formatRecordingsJSON(const std::vector<recorder::RecordingInfo>& list) {
  json::Array out;
  for (const auto& r : list) {
    // Strings go in as recorded, without TerminalSafe, so a program reading the JSON gets the real
    // path. The duration is rounded to milliseconds: 12.34567 becomes 12.346.
    out.emplace_back(json::Object{
        {"id", r.id},
        {"file", r.path},
        {"started_at", FormatRFC3339(r.started.ToUTC())},
        {"user", r.user},
        {"host", r.host},
        {"duration", std::round(r.duration * 1000) / 1000},
        {"size", static_cast<double>(r.size)},
        {"damaged", r.damaged},
    });
  }
  auto text = json::Write(json::Value(std::move(out)));
  return (text ? *text : std::string("[]")) + "\n";
}

std::unique_ptr<Command> newSessionsCmd() {
  auto cmd = std::make_unique<Command>("sessions", "List the recorded sessions, newest first");
  cmd->Long(
      "List the sessions recorded under ~/.zel/sessions, newest first: when, target, duration, size, file.\n"
      "Replay one with zel play ID (the file name without .cast) or zel play FILE.");
  cmd->AddFlag(Flag::Bool("json", "Print the list as JSON", &Settings::json));
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) -> Result<void> {
    ZEL_TRY_ASSIGN(auto sessions, recorder::sessionsDir());
    const std::string& dir = sessions;
    ZEL_TRY_ASSIGN_WRAP(auto list, recorder::listRecordings(dir), "list recordings");
    std::string text;
    if (settings.json) {
      text = formatRecordingsJSON(list);
    } else if (list.empty()) {
      text = "No recorded sessions in " + TerminalSafe(dir) + ".\n";
    } else {
      text = formatRecordings(list);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  });
  return cmd;
}

namespace {

// The keyboard and the signals during a replay. Signals that end the
// program are taken from a descriptor so that the terminal is put back
// first; then the program ends as the signal would have ended it.
class Keyboard {
 public:
  Keyboard(int fd, session::SignalWatch& sigs) : fd_(fd), sigs_(sigs) {}
  // The signal that ended the wait, or 0 if none did. runPlay reads it after playback to tell a
  // signal from a quit key.
  int fatal = 0;

  // Reports the time really spent, which is shorter than the limit when a key ends the wait early;
  // the steady clock keeps changes of the system time out of it.
  recorder::PlayKey Wait(std::chrono::nanoseconds limit, std::chrono::nanoseconds* waited) {
    auto start = std::chrono::steady_clock::now();
    recorder::PlayKey key = waitOnce(limit);
    *waited = std::chrono::steady_clock::now() - start;
    return key;
  }

 private:
  // Waits for a signal, a key that means something, or the deadline, whichever comes first. The
  // deadline is fixed once at the start, so ignored keys and interrupted polls do not lengthen the
  // wait.
  recorder::PlayKey waitOnce(std::chrono::nanoseconds limit) {
    // The largest duration means "no limit" and is handled apart, because adding it to the current
    // time would overflow.
    auto deadline = limit == std::chrono::nanoseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                             : std::chrono::steady_clock::now() + limit;
    for (;;) {
      int timeout = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return recorder::PlayKey::kNone;
        // The cast to milliseconds rounds down, so one is added to keep poll from waking just
        // before the deadline: 5.7 ms left gives 5, then 6. The cap of 60000 keeps the value
        // within an int; a longer wait simply goes round the loop again.
        timeout = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
      }
      pollfd p[2] = {{sigs_.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      int n = ::poll(p, fd_ >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) return recorder::PlayKey::kQuit;
      // Checked after each poll, interrupted ones too, and before the keys, so a signal wins over
      // a key that arrives with it.
      if (int sig = sigs_.TakeTerminating()) {
        fatal = sig;
        return recorder::PlayKey::kQuit;
      }
      // A hang-up or error counts as readable as well, so that the read below notices the end;
      // otherwise poll would keep returning at once.
      if (n > 0 && fd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[64];
        ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got <= 0) {
          fd_ = -1;  // the keyboard is gone: play on without it
          continue;
        }
        // The first byte with a meaning decides and the rest of the read is dropped: "x q" pauses
        // at the space, and the "q" is lost.
        for (ssize_t i = 0; i < got; ++i) {
          // q, Q, Ctrl-C (raw mode hands it over as a byte) and Ctrl-D quit.
          if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == 3 || buf[i] == 4) return recorder::PlayKey::kQuit;
          if (buf[i] == ' ') return recorder::PlayKey::kPause;
        }
      }
    }
  }

  // Negative when there is no keyboard; poll then watches just the signal descriptor, which is why
  // that one stands first in the array.
  int fd_;
  session::SignalWatch& sigs_;
};

Result<void> runPlay(const std::string& which, const Settings& settings) {
  // Written as a negated comparison so that NaN is refused too; infinity passes it and needs the
  // second test.
  if (!(settings.playSpeed > 0) || !std::isfinite(settings.playSpeed)) {
    return Fail(Errorf("--speed must be a number above 0, not %g", settings.playSpeed));
  }
  if (!(settings.playIdleLimit >= 0) || !std::isfinite(settings.playIdleLimit)) {
    return Fail(Errorf("--idle-limit must be a number of seconds, 0 or more, not %g", settings.playIdleLimit));
  }
  ZEL_TRY_ASSIGN(auto path, recorder::findRecording(which));
  ZEL_TRY_ASSIGN(auto reader, cast::Reader::Open(path));
  auto out = [](std::string_view data) { writeAll(STDOUT_FILENO, data); };

  bool quit = false;
  int fatal = 0;
  // This way needs neither raw mode nor a signal watch, so Ctrl-C keeps its usual effect.
  if (settings.playCat) {
    recorder::catCast(reader, out);
  } else {
    const auto& h = reader.Header();
    // Without a window size for standard output, as when it goes to a file, the warning is
    // skipped. It goes to standard error to stay out of the replayed output.
    if (auto ws = session::GetWindowSize(STDOUT_FILENO); ws && (h.width > ws->ws_col || h.height > ws->ws_row)) {
      std::fprintf(stderr, "[zel] this recording is %dx%d but the terminal is %dx%d: the replay may look wrong\n",
                   h.width, h.height, ws->ws_col, ws->ws_row);
      std::fflush(stderr);
    }
    session::SignalWatch sigs;
    ZEL_TRY_WRAP(sigs.Start(), "watch signals");
    {
      std::optional<session::RawMode> raw;
      // Stays -1 when standard input is not a terminal or raw mode cannot be entered; the replay
      // then runs without keys.
      int keys = -1;
      if (session::IsTerminal(STDIN_FILENO)) {
        if (auto r = session::RawMode::Enter(STDIN_FILENO)) {
          raw.emplace(std::move(*r));
          keys = STDIN_FILENO;
        }
      }
      Keyboard keyboard(keys, sigs);
      recorder::PlayOptions opts;
      opts.speed = settings.playSpeed;
      // The cap of one day keeps the conversion in range: 86400 s is 8.64e13 ns, while 1e12 s
      // would be 1e21 ns, beyond what 64 bits hold.
      opts.idle_limit =
          std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(settings.playIdleLimit, 86400.0) * 1e9));
      recorder::PlayIO io{[&](std::chrono::nanoseconds d, std::chrono::nanoseconds* w) { return keyboard.Wait(d, w); },
                          out};
      // playCast returning false means the replay was cut short, by a key or by a signal; fatal
      // tells the two apart.
      quit = !recorder::playCast(reader, opts, io);
      fatal = keyboard.fatal;
      // The terminal's mode comes back here, on every way out.
    }
    // Has to stay outside the block above: raw is destroyed at its end, and a signal that ends the
    // program sooner would leave the terminal in raw mode.
    if (fatal != 0) sigs.Reraise(fatal);
  }
  // A replay that is cut short may stop in the middle of a line, so the shell's prompt is given a
  // fresh one.
  if (quit) writeAll(STDOUT_FILENO, "\r\n");
  if (int n = reader.Damaged(); n > 0) {
    std::fprintf(stderr, "[zel] skipped %d damaged line%s of %s\n", n, n == 1 ? "" : "s", TerminalSafe(path).c_str());
    std::fflush(stderr);
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newPlayCmd() {
  auto cmd = std::make_unique<Command>("play ID-or-FILE", "Replay a recorded session in the terminal");
  cmd->Long(
      "Replay a recorded session with its original timing: space pauses and resumes, q quits.\n"
      "ID is a name zel sessions shows (the file name without .cast); FILE is any cast file.");
  cmd->AddFlag(Flag::Double("speed", "Play this many times faster", &Settings::playSpeed, "1"));
  cmd->AddFlag(Flag::Double("idle-limit", "Cut every pause to at most this many seconds (0: keep them)",
                            &Settings::playIdleLimit));
  cmd->AddFlag(Flag::Bool("cat", "Print the output at once, without timing", &Settings::playCat));
  cmd->WithArgs(Args::kExactlyOne).Run([](Command& self, const Settings& settings) {
    return runPlay(self.Positionals()[0], settings);
  });
  return cmd;
}

}  // namespace zel::cli
