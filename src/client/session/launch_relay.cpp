#include "client/session/launch_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/fs.h"
#include "client/recorder/tee.h"
#include "client/session/output_processing.h"
#include "client/session/terminal.h"

namespace zel::session {
namespace {

// The most output one event carries; reads are joined up to this while the
// child keeps the terminal full.
constexpr size_t kOutputChunk = 32 * 1024;
constexpr size_t kInputChunk = 4096;
// A failed cast-file write must not disturb the live session, and nothing
// can be shown on a raw terminal; the file keeps whole lines only.
constexpr std::string_view kRecordingIsBestEffort = "the session goes on without the event";
// How long the first bytes of a character cut off at the end of a read wait
// for the rest before they are passed on alone.
constexpr int kPartialWaitMs = 20;
// After the child has gone, output still buffered in the terminal is passed
// on; a process left behind that keeps the terminal open must not hold the
// launch forever, so the drain also ends after this long without output, or
// after kDrainMaxMs in all.
constexpr int kDrainIdleMs = 250;
constexpr int kDrainMaxMs = 2000;
// How long text typed ahead of the session may wait for ssh to take over its
// terminal (its connect time-out), and how often the terminal is looked at
// meanwhile.
constexpr int kTypeaheadHoldMs = 10000;
constexpr int kTypeaheadPollMs = 10;
// How long a hung-up child gets to leave before it is killed.
constexpr int kHangupGraceMs = 2000;

void notify(int efd) {
  uint64_t one = 1;
  while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// The length of the incomplete UTF-8 sequence that ends data: the first one
// to three bytes of a character whose remaining bytes have not been read
// yet; 0 when data ends on a character boundary (or in bytes that can never
// be completed).
size_t incompleteTail(std::string_view data) {
  size_t n = data.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

class Relay {
 public:
  Relay(const RelayFds& fds, recorder::Recorder* rec)
      : fds_(fds), rec_(rec), tee_(recorder::newTeeWriter(rec, "o", fds.out)) {}

  Result<void> Open() {
    stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    gone_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    out_done_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.Valid() || !gone_.Valid() || !out_done_.Valid()) return Fail(SysError("eventfd", "", errno));
    // Non-blocking, so that reading after poll never hangs and a child that
    // does not read cannot stall a writer that is asked to stop.
    for (int fd : {fds_.master, fds_.output}) {
      if (fd < 0) continue;
      int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(SysError("fcntl", "", errno));
    }
    return {};
  }

  int StopFd() const { return stop_.Get(); }
  int GoneFd() const { return gone_.Get(); }
  int OutDoneFd() const { return out_done_.Get(); }

  // An output copier: one source, the child's terminal or the pipe of its
  // standard output and error, -> recorder and the user's terminal. Bytes
  // from the pipe bypassed the terminal, so they get its output processing
  // here, in the mode it has when they are read (raw during the session:
  // nothing to do).
  void Copy(int fd, bool piped) {
    auto buf = std::make_unique<char[]>(kOutputChunk);
    std::string shown;  // a processed chunk
    OutputProcessing processing;
    termios mode{};
    bool transparent = true;
    bool gone = false;
    std::chrono::steady_clock::time_point drain_end;
    bool eof = false;
    // Bytes at the front of buf kept back from the last chunk: the start of
    // a character whose other bytes had not arrived.
    size_t held = 0;
    auto pass = [&](size_t len) {
      std::string_view chunk(buf.get(), len);
      if (!transparent) {
        shown.clear();
        processing.Append(mode, chunk, shown);
        chunk = shown;
      }
      // One chunk at a time across the copiers: the cast file has the
      // output in the order it reached the user.
      std::lock_guard lock(pass_mu_);
      if (out_ok_) {
        // A closed terminal or output pipe must not stall the child: keep
        // reading and recording, stop writing.
        if (!tee_.Write(chunk)) out_ok_ = false;
      } else if (rec_ != nullptr) {
        IgnoreError(rec_->writeEvent("o", chunk), kRecordingIsBestEffort);
      }
    };
    // While the child floods its output, the next read finds bytes already
    // there; the source is polled only after a read that found none.
    bool empty = true;
    while (!eof) {
      if (empty) {
        int timeout = held > 0 ? kPartialWaitMs : -1;
        if (gone) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          timeout = static_cast<int>(std::min<long long>(left.count(), held > 0 ? kPartialWaitMs : kDrainIdleMs));
        }
        pollfd p[3] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}, {gone_.Get(), POLLIN, 0}};
        int r = ::poll(p, gone ? 2 : 3, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0) break;
        if (r == 0) {
          if (held == 0) break;  // idle after the child has gone
          // The rest of the character did not come: pass on what there is.
          pass(held);
          held = 0;
          continue;
        }
        if (!gone && p[2].revents != 0) {
          gone = true;
          drain_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMaxMs);
        }
        if (!readable(p[0])) continue;
      }
      // Processing may make a chunk up to eight times longer (tabs): read
      // less while the terminal processes output, so that no event exceeds
      // the chunk size.
      size_t limit = kOutputChunk;
      if (piped) {
        transparent = ::tcgetattr(fds_.master, &mode) != 0 || OutputProcessing::Transparent(mode);
        if (!transparent) limit = kOutputChunk / 8;
      }
      // Take what is already there, up to the chunk size, and no more. A
      // read of the master returns at most what the terminal's line
      // discipline holds (4 KiB), refilled by a kernel worker meanwhile; so
      // read on only while FIONREAD (which does not wait) says bytes are
      // there.
      size_t len = held;
      empty = false;
      while (len < limit) {
        ssize_t n = ::read(fd, buf.get() + len, limit - len);
        if (n > 0) {
          len += static_cast<size_t>(n);
          if (len == limit) break;
          // A pipe gives all it holds, so a short read has emptied it.
          int waiting = 0;
          if (!piped && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
          empty = true;
          break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          empty = true;
          break;
        }
        // End of file on the pipe; EIO on the master: the child's side is
        // closed and everything has been read.
        eof = true;
        break;
      }
      if (len == held && !eof) continue;
      // An event ends on a character boundary where it can: a character cut
      // by the chunk size or by the terminal's buffer goes whole into the
      // next event instead of as two halves that each read as U+FFFD.
      held = eof ? 0 : incompleteTail(std::string_view(buf.get(), len));
      if (len > held) pass(len - held);
      if (held > 0) std::memmove(buf.get(), buf.get() + len - held, held);
    }
    if (held > 0) pass(held);
    notify(out_done_.Get());
  }

  // Input copier: the user's terminal -> recorder and the child.
  void Input() {
    if (!TypedAhead()) return;
    char buf[kInputChunk];
    for (;;) {
      pollfd p[2] = {{fds_.in, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      if (!readable(p[0])) continue;
      ssize_t n = ::read(fds_.in, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // end of input or a dead terminal
      if (!toChild(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }

  // Copies the user's window size to the child's terminal (the kernel then
  // tells the child) and records it when it changed.
  void Resize() {
    auto ws = GetWindowSize(fds_.in);
    if (!ws) return;
    ::ioctl(fds_.master, TIOCSWINSZ, &*ws);
    if (ws->ws_col == last_.ws_col && ws->ws_row == last_.ws_row) return;
    last_ = *ws;
    if (rec_ != nullptr) IgnoreError(rec_->writeResize(ws->ws_col, ws->ws_row), kRecordingIsBestEffort);
  }

  // The child's terminal got the user's size before the child started; a
  // change since then (its signal may have been taken already) is applied
  // now.
  void StartSize() {
    if (auto ws = GetWindowSize(fds_.master)) last_ = *ws;
    Resize();
  }

 private:
  // Text typed while the approval was awaited has been shown by the user's
  // terminal, in its normal mode then. The child's terminal starts in that
  // mode too, echo included (ssh gives the remote terminal the same), and
  // would show the text a second time; so it waits, with whatever is typed
  // after it, until ssh has put that terminal into raw mode (echo off), for
  // at most kTypeaheadHoldMs. False when the relay is to stop meanwhile.
  bool TypedAhead() {
    std::string held;
    // Takes what the user's terminal holds; false when it holds nothing.
    auto take = [&] {
      int pending = 0;
      if (::ioctl(fds_.in, FIONREAD, &pending) != 0) return false;
      const size_t before = held.size();
      while (pending > 0) {
        char buf[kInputChunk];
        ssize_t n = ::read(fds_.in, buf, std::min(sizeof buf, static_cast<size_t>(pending)));
        if (n <= 0) break;
        held.append(buf, static_cast<size_t>(n));
        pending -= static_cast<int>(n);
      }
      return held.size() > before;
    };
    take();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTypeaheadHoldMs);
    while (!held.empty()) {
      termios mode{};
      bool echoing = ::tcgetattr(fds_.master, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
      if (!echoing || std::chrono::steady_clock::now() >= until) return toChild(held);
      pollfd p[2] = {{fds_.in, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      int r = ::poll(p, 2, kTypeaheadPollMs);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && p[1].revents != 0) return false;
      // Readable with nothing to take: the terminal has gone or closed its
      // input; what is held goes now, and the copier sees the end.
      if (r > 0 && readable(p[0]) && !take()) return toChild(held);
    }
    return true;
  }

  // Records typed input ("i") and passes it to the child.
  bool toChild(std::string_view data) {
    if (rec_ != nullptr && !data.empty()) IgnoreError(rec_->writeEvent("i", data), kRecordingIsBestEffort);
    while (!data.empty()) {
      ssize_t n = ::write(fds_.master, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The child is not reading; wait for room, or for the end.
        pollfd p[2] = {{fds_.master, POLLOUT, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents != 0) return false;
        continue;
      }
      return false;  // EIO: the child has gone
    }
    return true;
  }

  RelayFds fds_;
  recorder::Recorder* rec_;
  std::mutex pass_mu_;
  recorder::teeWriter tee_;  // under pass_mu_
  bool out_ok_ = true;       // under pass_mu_: false once writing to out failed
  UniqueFd stop_, gone_, out_done_;
  winsize last_{};
};

// Starts fn on a thread; an empty thread when the system refuses one.
template <typename Fn>
std::thread startThread(Fn fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

Result<int> relaySession(Child& child, const RelayFds& fds, recorder::Recorder* rec, SignalWatch& sigs) {
  Relay relay(fds, rec);
  if (auto r = relay.Open(); !r) {
    child.End(SIGHUP, true, kHangupGraceMs);
    return Fail(r.error());
  }
  relay.StartSize();

  // The terminal's copier, the pipe's copier, the input copier.
  std::vector<std::thread> threads;
  threads.push_back(startThread([&relay, fd = fds.master] { relay.Copy(fd, false); }));
  if (fds.output >= 0) threads.push_back(startThread([&relay, fd = fds.output] { relay.Copy(fd, true); }));
  threads.push_back(startThread([&relay] { relay.Input(); }));
  const int copiers = static_cast<int>(threads.size()) - 1;
  auto joinAll = [&threads] {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  };
  if (!std::ranges::all_of(threads, [](const std::thread& t) { return t.joinable(); })) {
    child.End(SIGHUP, true, kHangupGraceMs);
    notify(relay.StopFd());
    joinAll();
    return Fail(Error::New("start copier: cannot create thread"));
  }

  bool child_alive = true;
  int copying = copiers;  // output copiers still running
  int fatal = 0;
  while ((child_alive || copying > 0) && fatal == 0) {
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {sigs.Fd(), POLLIN, 0};
    int child_slot = -1, out_slot = -1;
    if (child_alive && child.Fd() >= 0) {
      child_slot = static_cast<int>(n);
      p[n++] = {child.Fd(), POLLIN, 0};
    }
    if (copying > 0) {
      out_slot = static_cast<int>(n);
      p[n++] = {relay.OutDoneFd(), POLLIN, 0};
    }
    // Without a pidfd the child is looked at every 20 ms.
    int timeout = child_alive && child.Fd() < 0 ? 20 : -1;
    if (::poll(p, n, timeout) < 0 && errno != EINTR) break;

    for (int sig = sigs.Take(); sig != 0; sig = sigs.Take()) {
      if (SignalWatch::IsTerminating(sig)) {
        fatal = sig;
        break;
      }
      if (sig == SIGWINCH && child_alive) relay.Resize();
    }
    if (child_alive && (child_slot < 0 || p[child_slot].revents != 0) && child.TryWait()) {
      child_alive = false;
      notify(relay.GoneFd());
    }
    if (out_slot >= 0 && p[out_slot].revents != 0) {
      uint64_t done = 0;
      if (::read(relay.OutDoneFd(), &done, sizeof done) == sizeof done) copying -= static_cast<int>(done);
    }
  }
  if (fatal != 0 || child.Running()) {
    // Ended from outside: hang up the child as a closing terminal would.
    child.End(SIGHUP, true, kHangupGraceMs);
  }
  notify(relay.StopFd());
  joinAll();
  return fatal;
}

}  // namespace zel::session
