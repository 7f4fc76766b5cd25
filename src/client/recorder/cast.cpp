/*
 * Reads terminal recordings: a JSON object as header line, then one JSON array per event.
 * CastReader::Open consumes the header and Next carries on from the same file position. A bad
 * header fails the whole Open, whereas a bad event line is counted and skipped. listRecordings
 * combines the header with a scan of the file's end to describe each recording, and findRecording
 * turns an ID or file name into a path.
 */
#include "client/recorder/cast.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "json/reader.h"

namespace zel::recorder {
namespace {

// How much of a file's end is read for its last event.
constexpr long kTailBytes = 64 * 1024;

// A missing member and one that is not text both read as empty, so odd metadata does not make a
// recording unreadable.
std::string member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

int dimension(const json::Value& obj, std::string_view name, int fallback) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->IsNumber()) return fallback;
  double d = v->AsDouble();
  // The range is tested before the cast, because converting a double that does not fit an int is
  // undefined. NaN fails both comparisons and gives the fallback; 80.9 becomes 80.
  return d >= 1 && d <= 10000 ? static_cast<int>(d) : fallback;
}

Result<CastHeader> parseHeader(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail(Error::New("the first line is no JSON object"));
  const json::Value* version = v->Find("version");
  if (version == nullptr || !version->IsNumber() || version->AsDouble() != 2) {
    return Fail(Error::New("not an asciicast version 2 header"));
  }
  CastHeader h;
  h.width = dimension(*v, "width", 80);
  h.height = dimension(*v, "height", 24);
  if (const json::Value* ts = v->Find("timestamp"); ts != nullptr && ts->IsNumber()) {
    h.timestamp = static_cast<std::int64_t>(ts->AsDouble());
  }
  if (const json::Value* m = v->Find("meta"); m != nullptr && m->IsObject()) {
    h.meta.SessionID = member(*m, "session_id");
    h.meta.User = member(*m, "user");
    h.meta.Host = member(*m, "host");
    h.meta.DeviceID = member(*m, "device_id");
    h.meta.GatewayURL = member(*m, "gateway_url");
    h.meta.RequestID = member(*m, "request_id");
    h.meta.StartedAt = member(*m, "started_at");
  }
  return h;
}

// Reads one line of at most kMaxCastLine bytes; a longer one is consumed and
// returned empty.
std::optional<std::string> readLine(std::FILE* f) {
  std::string out;
  bool too_long = false;
  // An int, not a char, so that EOF stays distinct from the byte 0xff.
  int c;
  // Tells the end of the file from a blank line: "\n" gives an empty string, no byte at all gives
  // nullopt. A last line without a newline is still returned.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (out.size() >= kMaxCastLine) {
      too_long = true;
      // Keeps reading to the newline, so the next call starts on a fresh line and memory stays
      // bounded.
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (too_long) out.clear();
  return out;
}

}  // namespace

std::optional<CastEvent> parseEventLine(std::string_view line) {
  auto v = json::Parse(line);
  // The size is checked before the elements are indexed. [1.5,"o","hi"] passes and gives time 1.5;
  // the middle text is not compared with known kinds.
  if (!v || !v->IsArray() || v->AsArray().size() != 3) return std::nullopt;
  const json::Array& a = v->AsArray();
  if (!a[0].IsNumber() || !a[1].IsString() || !a[2].IsString()) return std::nullopt;
  double t = a[0].AsDouble();
  if (!std::isfinite(t) || t < 0) return std::nullopt;
  return CastEvent{t, a[1].AsString(), a[2].AsString()};
}

Result<CastReader> CastReader::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Fail(SysError("open", path, errno).Wrap("open recording"));
  // The reader holds the file from here on, so the early returns below do not close it themselves.
  CastReader r(f);
  auto first = r.line();
  // Only a file without a single byte ends here. A blank first line goes on to parseHeader and
  // fails there as JSON.
  if (!first) return Fail(Errorf("%s is not a recording: it is empty", path.c_str()));
  auto header = parseHeader(*first);
  if (!header) return Fail(header.error().Wrap(path + " is not a recording"));
  r.header_ = std::move(*header);
  return r;
}

std::optional<std::string> CastReader::line() { return readLine(f_.get()); }

std::optional<CastEvent> CastReader::Next() {
  for (;;) {
    auto text = line();
    if (!text) return std::nullopt;
    // Blank and overlong lines both arrive empty and count as damaged. The newline that ends the
    // file adds no count, since readLine then returns nullopt.
    if (text->empty()) {
      ++damaged_;
      continue;
    }
    if (auto ev = parseEventLine(*text)) return ev;
    ++damaged_;
  }
}

namespace {

// The time of the last well-formed event line in the file's last 64 KiB.
double lastEventTime(const std::string& path, std::int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  // For 100000 bytes reading starts at 34464. That may be inside a line; a cut line that does not
  // parse is passed over like any other.
  long from = size > kTailBytes ? static_cast<long>(size - kTailBytes) : 0;
  std::fseek(f, from, SEEK_SET);
  std::string tail(static_cast<size_t>(size - from), '\0');
  // Cuts the buffer to what was really read, as the file may have become shorter since its size
  // was taken.
  tail.resize(std::fread(tail.data(), 1, tail.size(), f));
  std::fclose(f);
  double last = 0;
  std::size_t start = 0;
  while (start < tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    // Takes the largest time, so events out of order do not lower the result. The header is an
    // object, not an array, and is ignored; without events the result stays 0.
    if (auto ev = parseEventLine(std::string_view(tail).substr(start, end - start))) last = std::max(last, ev->time);
    start = end + 1;
  }
  return last;
}

}  // namespace

Result<std::vector<RecordingInfo>> listRecordings(const std::string& dir) {
  std::vector<RecordingInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist yet means no recordings, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(SysError("read", dir, ec.value()));
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // A name of 5 characters is ".cast" alone, which would give an empty ID.
    if (!name.ends_with(".cast") || name.size() == 5) continue;
    struct stat st {};
    // Only regular files, and never through a link.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    RecordingInfo info;
    info.path = entry.path().string();
    info.id = name.substr(0, name.size() - 5);
    info.size = st.st_size;
    // The modification time is the first guess and stays for damaged files. Below, a readable
    // started_at replaces it, or else a positive header timestamp.
    info.started = Time::FromUnix(st.st_mtim.tv_sec);
    auto reader = CastReader::Open(info.path);
    if (!reader) {
      // A file with a bad header is still listed, with its ID, size and modification time but no
      // user, host or duration from this code.
      info.damaged = true;
    } else {
      const CastHeader& h = reader->Header();
      info.user = h.meta.User;
      info.host = h.meta.Host;
      if (auto t = ParseRFC3339(h.meta.StartedAt)) {
        info.started = *t;
      } else if (h.timestamp > 0) {
        info.started = Time::FromUnix(h.timestamp);
      }
      info.duration = lastEventTime(info.path, info.size);
    }
    out.push_back(std::move(info));
  }
  // Newest first. The ID breaks ties, so the order does not depend on how the directory is
  // enumerated.
  std::sort(out.begin(), out.end(), [](const RecordingInfo& a, const RecordingInfo& b) {
    if (!a.started.Equal(b.started)) return a.started.After(b.started);
    return a.id < b.id;
  });
  return out;
}

Result<std::string> findRecording(const std::string& id_or_file) {
  if (id_or_file.empty()) return Fail(Error::New("name a recording: its ID or its file"));
  struct stat st {};
  // A slash marks a path: it is used as given, without adding ".cast" or looking in the sessions
  // directory.
  if (id_or_file.find('/') != std::string::npos) {
    if (::stat(id_or_file.c_str(), &st) != 0) return Fail(SysError("open", id_or_file, errno).Wrap("open recording"));
    return id_or_file;
  }
  auto home_dir = sessionsDir();
  if (!home_dir) return Fail(home_dir.error());
  const std::string& dir = *home_dir;
  // "abc" and "abc.cast" both look for abc.cast.
  std::string name = id_or_file.ends_with(".cast") ? id_or_file : id_or_file + ".cast";
  if (::stat((dir + "/" + name).c_str(), &st) == 0) return dir + "/" + name;
  // The sessions directory goes first, so a file of the same name in the working directory does
  // not hide a recording. Here the unchanged name must be a regular file, which keeps a directory
  // called like the ID from matching.
  if (::stat(id_or_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return id_or_file;
  return Fail(Errorf("no recording %s in %s (zel sessions lists them)", Quote(id_or_file).c_str(), dir.c_str()));
}

}  // namespace zel::recorder
