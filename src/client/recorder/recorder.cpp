#include "client/recorder/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cast/format.h"

namespace zel::recorder {
namespace {

// Recordings of one name beside the first (ID.1.cast ... ID.999.cast).
constexpr int kMaxSameName = 999;

std::string buildHeader(int width, int height, const SessionMeta& m) {
  const char* term = std::getenv("TERM");
  cast::Header h;
  h.width = width;
  h.height = height;
  h.timestamp = static_cast<std::int64_t>(std::time(nullptr));
  h.title = "zel " + m.User + "@" + m.Host;
  h.term = term != nullptr ? term : "";
  h.meta = m;
  return cast::EncodeHeader(h);
}

// Writes the pieces at offset `at`, continuing after short writes. On
// failure the file is cut back to `at`, so no partial line stays behind; if
// even that fails, the recorder cuts again after its next whole line.
Result<void> writeLineAt(int fd, const std::string& path, off_t at, iovec* iov, int iovcnt) {
  off_t pos = at;
  for (;;) {
    while (iovcnt > 0 && iov->iov_len == 0) {
      ++iov;
      --iovcnt;
    }
    if (iovcnt == 0) return {};
    ssize_t n = ::pwritev(fd, iov, iovcnt, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      if (pos != at) IgnoreError(::ftruncate(fd, at), "the recorder cuts the file again after its next line");
      return Fail(SysError("write", path, err));
    }
    pos += n;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      size_t take = left < iov->iov_len ? left : iov->iov_len;
      iov->iov_base = static_cast<char*>(iov->iov_base) + take;
      iov->iov_len -= take;
      left -= take;
      if (iov->iov_len == 0 && left > 0) {
        ++iov;
        --iovcnt;
      }
    }
  }
}

}  // namespace

Result<std::string> sessionsDir() {
  ZEL_TRY_ASSIGN(auto home, HomeDir());
  std::string dir = std::move(home);
  if (dir.back() != '/') dir += '/';
  return dir + ".zel/sessions";
}

Recorder::Recorder(UniqueFd f, std::string path, std::string kept, std::string session_id, off_t size)
    : f_(std::move(f)),
      startedAt_(std::chrono::steady_clock::now()),
      path_(std::move(path)),
      kept_(std::move(kept)),
      sessionID_(std::move(session_id)),
      size_(size) {
  head_.reserve(64);
}

Recorder::~Recorder() = default;

Result<std::unique_ptr<Recorder>> NewRecorder(int width, int height, const SessionMeta& meta) {
  ZEL_TRY_ASSIGN_WRAP(auto dir, sessionsDir(), "create sessions dir");
  ZEL_TRY_WRAP(MakeDirs(dir, 0700), "create sessions dir");

  // The ID comes from the Gateway: it must name a file inside the directory.
  if (meta.SessionID.find('/') != std::string::npos) {
    return Fail(Error::New("session ID contains \"/\"").Wrap("create cast file"));
  }
  if (meta.SessionID.find('\0') != std::string::npos) {
    return Fail(Error::New("session ID contains a NUL byte").Wrap("create cast file"));
  }
  std::string base = dir + "/" + meta.SessionID;
  std::string path = base + ".cast";
  std::string kept;
  UniqueFd f;
  // Always a new file, never through a link: an earlier recording of the
  // same name (a Gateway that reuses a request ID) is kept, and whatever
  // stands at the name, a planted symbolic link included, is left alone.
  for (int n = 1;; ++n) {
    f.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.Valid() || errno != EEXIST || n > kMaxSameName) break;
    if (kept.empty()) kept = path;
    path = Sprintf("%s.%d.cast", base.c_str(), n);
  }
  if (!f.Valid()) return Fail(SysError("open", path, errno).Wrap("create cast file"));

  std::string header = buildHeader(width, height, meta);
  iovec iov{header.data(), header.size()};
  ZEL_TRY_WRAP(writeLineAt(f.Get(), path, 0, &iov, 1), "write header");
  // The recorder takes its time origin now, right after the header.
  return std::unique_ptr<Recorder>(
      new Recorder(std::move(f), std::move(path), std::move(kept), meta.SessionID, static_cast<off_t>(header.size())));
}

Result<void> Recorder::writeEvent(std::string_view stream, std::string_view data) {
  // Encode the stream code and data before taking the lock: only the time
  // offset has to be taken under it. The buffer is per thread and reused, so
  // the hot path allocates nothing once it has grown to the chunk size.
  thread_local std::string body;
  body.clear();
  cast::AppendEventData(body, stream, data);

  std::lock_guard lock(mu_);
  if (closed_) return {};
  auto elapsed = std::chrono::steady_clock::now() - startedAt_;
  head_.clear();
  cast::AppendEventTime(head_, cast::OffsetSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  iovec iov[2] = {{head_.data(), head_.size()}, {body.data(), body.size()}};
  size_t len = head_.size() + body.size();
  if (auto ok = writeLineAt(f_.Get(), path_, size_, iov, 2); !ok) {
    cut_ = true;
    return ok;
  }
  size_ += static_cast<off_t>(len);
  // The next line was written over the failed one's start; the cut drops any
  // of it left beyond.
  if (cut_ && ::ftruncate(f_.Get(), size_) == 0) cut_ = false;
  return {};
}

Result<void> Recorder::writeResize(int cols, int rows) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%dx%d", cols, rows);
  return writeEvent("r", std::string_view(buf, static_cast<size_t>(n)));
}

Result<void> Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (cut_ && ::ftruncate(f_.Get(), size_) != 0) {
    int err = errno;
    IgnoreError(::close(f_.Release()), "the failed cut is the error reported");
    return Fail(SysError("cut partial line from", path_, err));
  }
  if (::close(f_.Release()) != 0) return Fail(SysError("close", path_, errno));
  return {};
}

}  // namespace zel::recorder
