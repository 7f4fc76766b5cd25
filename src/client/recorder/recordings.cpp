/*
 * Lists the cast files of a directory and resolves what a user typed to one of them. Listing takes
 * size and a provisional start time from the file system, then lets the cast header refine them.
 * Lookup tries the sessions directory first and the working directory last. Neither function keeps
 * state between calls.
 */
#include "client/recorder/recordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "cast/reader.h"
#include "client/recorder/recorder.h"

namespace zel::recorder {

Result<std::vector<RecordingInfo>> listRecordings(const std::string& dir) {
  std::vector<RecordingInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(SysError("read", dir, ec.value()));
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // A file named just ".cast" is exactly 5 characters long and would leave an empty ID, so it is
    // passed over.
    if (!name.ends_with(".cast") || name.size() == 5) continue;
    struct stat st {};
    // Only regular files, and never through a link.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    RecordingInfo info;
    info.path = entry.path().string();
    info.id = name.substr(0, name.size() - 5);
    info.size = st.st_size;
    // The file's time stands in until a readable header gives a better one, so damaged recordings
    // still sort by date.
    info.started = Time::FromUnix(st.st_mtim.tv_sec);
    auto reader = cast::Reader::Open(info.path);
    if (!reader) {
      info.damaged = true;
    } else {
      const cast::Header& h = reader->Header();
      info.user = h.meta.User;
      info.host = h.meta.Host;
      if (auto t = ParseRFC3339(h.meta.StartedAt)) {
        info.started = *t;
      } else if (h.timestamp > 0) {
        info.started = Time::FromUnix(h.timestamp);
      }
      info.duration = cast::LastEventTime(info.path);
    }
    out.push_back(std::move(info));
  }
  // Equal start times fall back to the ID, because directory order is arbitrary and std::sort does
  // not keep equal elements in place.
  std::sort(out.begin(), out.end(), [](const RecordingInfo& a, const RecordingInfo& b) {
    if (!a.started.Equal(b.started)) return a.started.After(b.started);
    return a.id < b.id;
  });
  return out;
}

Result<std::string> findRecording(const std::string& id_or_file) {
  if (id_or_file.empty()) return Fail(Error::New("name a recording: its ID or its file"));
  struct stat st {};
  if (id_or_file.find('/') != std::string::npos) {
    if (::stat(id_or_file.c_str(), &st) != 0) return Fail(SysError("open", id_or_file, errno).Wrap("open recording"));
    return id_or_file;
  }
  ZEL_TRY_ASSIGN(auto home_dir, sessionsDir());
  const std::string& dir = home_dir;
  // "abc" and "abc.cast" both look for abc.cast in the sessions directory; only then is the bare
  // word tried as a file in the working directory, where a directory of that name does not count.
  std::string name = id_or_file.ends_with(".cast") ? id_or_file : id_or_file + ".cast";
  if (::stat((dir + "/" + name).c_str(), &st) == 0) return dir + "/" + name;
  if (::stat(id_or_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return id_or_file;
  return Fail(Errorf("no recording %s in %s (zel sessions lists them)", Quote(id_or_file).c_str(), dir.c_str()));
}

}  // namespace zel::recorder
