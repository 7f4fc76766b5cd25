#include "client/update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd_io.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/sha256_stream.h"

namespace zel::update {

std::string trustedDownloadPrefix(std::string_view downloads_url) { return std::string(downloads_url) + "/"; }

std::optional<std::string> normalizedAddress(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::size_t path_start = url.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string_view::npos) return std::string(url);
  std::size_t path_end = url.find_first_of("?#", path_start);
  if (path_end == std::string_view::npos) path_end = url.size();
  std::string_view path = url.substr(path_start, path_end - path_start);

  // Servers that take a backslash or an encoded slash as a separator would
  // see segments this check does not.
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find('\\') != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos) {
    return std::nullopt;
  }

  // Dot segments removed as RFC 3986 section 5.2.4 does, "%2e" counting as
  // a dot (servers decode it before resolving the path).
  auto dots = [](std::string_view seg) {
    std::string d;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '.') {
        d += '.';
      } else if (seg.substr(k, 3) == "%2e" || seg.substr(k, 3) == "%2E") {
        d += '.';
        k += 2;
      } else {
        return std::string();
      }
    }
    return d;
  };
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t pos = path.empty() || path.front() != '/' ? 0 : 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    const std::string d = dots(seg);
    const bool last = slash == std::string_view::npos;
    trailing_slash = false;
    if (d == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else if (d == ".") {
      trailing_slash = last;
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out(url.substr(0, path_start));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    out += '/';
    out += kept[k];
  }
  if (trailing_slash || (kept.empty() && path.starts_with('/'))) out += '/';
  out += url.substr(path_end);
  return out;
}

std::optional<std::string> trustedDownloadURL(std::string_view url, std::string_view downloads_url) {
  auto normal = normalizedAddress(url);
  if (!normal || !normal->starts_with(trustedDownloadPrefix(downloads_url))) return std::nullopt;
  return normal;
}

bool isTrustedDownload(std::string_view url, std::string_view downloads_url) {
  return trustedDownloadURL(url, downloads_url).has_value();
}

// Checked by hand: a std::regex here was compiled by a static initializer
// before main on every run of every command.
bool validDigest(std::string_view digest) {
  return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string downloadFileName(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<std::string> downloadPackage(const std::string& url, const std::string& digest,
                                    std::chrono::milliseconds timeout) {
  ZEL_TRY_ASSIGN(auto dir, TempDir::Create("zel-update-"));
  // From here on every failure return removes the directory (TempDir's
  // destructor); only success releases it.
  const std::string path = dir.Path() + "/" + downloadFileName(url);

  UniqueFd file;
  std::optional<Error> file_error;  // creating or writing the file
  crypto::Sha256Stream hash;
  std::uint64_t copied = 0;
  int status = 0;

  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.follow_redirects = false;  // a redirect is the final answer, and refused below
  req.on_headers = [&](int s, const std::vector<http::Header>&) {
    status = s;
    if (s != 200 || file.Valid() || file_error) return;
    // The file must not exist yet: a name like ".." or a planted file fails here.
    file.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.Valid()) file_error = SysError("open", path, errno);
  };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200 || !file.Valid() || file_error) return false;
    // Read at most one byte past the limit: that byte is what tells a
    // package of exactly the limit from a larger one.
    std::uint64_t room = kMaxPackageBytes + 1 - copied;
    bool more = chunk.size() < room;
    if (!more) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    if (auto w = WriteFull(file.Get(), chunk, path); !w) {
      file_error = w.error();
      return false;
    }
    hash.Update(chunk);
    copied += chunk.size();
    return more;
  };

  ZEL_TRY_ASSIGN(auto resp, http::Do(req));
  if (resp.status != 200) return Fail(Errorf("%s returned HTTP %d", url.c_str(), resp.status));
  if (file_error) return Fail(*file_error);
  if (!file.Valid()) return Fail(Errorf("open %s: no answer body", path.c_str()));
  // The mode asked for at creation is cut by the umask; the user is meant
  // to be able to hand the file to the installer.
  if (::fchmod(file.Get(), 0644) != 0) return Fail(SysError("chmod", path, errno));
  if (::close(file.Release()) != 0) return Fail(SysError("close", path, errno));
  if (copied > kMaxPackageBytes) return Fail(Error::Fixed(ErrDownloadTooLarge));
  if (hash.FinishHex() != digest) return Fail(Error::Fixed(ErrChecksumMismatch));
  if (::chmod(dir.Path().c_str(), 0755) != 0) return Fail(SysError("chmod", dir.Path(), errno));
  dir.Release();
  return path;
}

}  // namespace zel::update
