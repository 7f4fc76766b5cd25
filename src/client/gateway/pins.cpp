/*
 * Keeps the pinned Gateway keys in two text files and treats them as one list. loadPins joins both
 * files; savePin and removePin load that list, change it in memory and pass it to writePins, which
 * splits it by kind again. A pin is identified by its address together with its kind. One
 * unreadable line fails the whole load, so a change is not written over pins that could not be
 * read.
 */
#include "client/gateway/pins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"

namespace zel::gateway {
namespace {

// The file is the user's own, but it is still read under a limit.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// The trailing space belongs to the marker: once it is stripped, the line has the same three
// fields as a signing-key line.
constexpr std::string_view kHostCAMarker = "@host-ca ";

// The two kinds spell their types differently, so "ed25519" behind the host CA marker is refused,
// and so is "ssh-ed25519" without it.
bool knownKeyType(const std::string& type, bool host_ca) {
  if (host_ca) return type == "ssh-ed25519" || type == "ecdsa-sha2-nistp256";
  return type == "ed25519" || type == "p256";
}

// A bare file name gives ".", so the host CA file still lands beside it, as "./known_host_cas".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Result<void> writePins(const std::string& path, const std::vector<GatewayPin>& pins) {
  std::string keys =
      "# Gateway signing keys zel has seen, one per Gateway address: key type, public key, address.\n"
      "# Remove a line with 'zel trust reset ADDRESS' to accept a new key.\n";
  std::string cas =
      "# The SSH host certificate authority each Gateway published: key type, key, Gateway address.\n"
      "# 'zel trust reset ADDRESS' forgets it with the Gateway's signing key.\n";
  bool any_ca = false;
  for (const GatewayPin& p : pins) {
    std::string& text = p.HostCA ? cas : keys;
    if (p.HostCA) text += kHostCAMarker;
    text += p.KeyType + " " + Base64Encode(p.PublicKey) + " " + p.Address + "\n";
    any_ca = any_ca || p.HostCA;
  }
  ZEL_TRY_WRAP(MakeDirs(dirOf(path), 0700), "known gateways");
  // Both texts are complete before the first write. If this one fails, the host CA file has not
  // been touched.
  ZEL_TRY_WRAP(WriteFileAtomic(path, keys, 0600), "known gateways");
  const std::string ca_path = hostCAPinsPath(path);
  if (any_ca) {
    ZEL_TRY_WRAP(WriteFileAtomic(ca_path, cas, 0600), "known host CAs");
  } else if (::unlink(ca_path.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("known host CAs: remove", ca_path, errno));
  }
  return {};
}

Result<void> readPins(const std::string& path, std::vector<GatewayPin>& pins) {
  struct stat st {};
  // Only a missing file counts as having no pins. Other stat errors go on to ReadFile instead of
  // passing as an empty list, which the next save would write out over the real pins.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  ZEL_TRY_ASSIGN_WRAP(auto text, ReadFile(path), "known gateways");
  if (text.size() > kMaxFileBytes) return Fail(Errorf("known gateways %s: larger than 1 MiB", path.c_str()));
  std::size_t number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Counted before comments and blank lines are skipped, so the number in an error matches what
    // an editor shows.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](const char* why) {
      return Fail(Errorf("known gateways %s: line %zu: %s", path.c_str(), number, why));
    };
    GatewayPin p;
    if (line.starts_with(kHostCAMarker)) {
      p.HostCA = true;
      line.remove_prefix(kHostCAMarker.size());
    }
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 + 1 >= line.size()) return bad("not \"<key type> <key> <address>\"");
    p.KeyType = std::string(line.substr(0, sp1));
    if (!knownKeyType(p.KeyType, p.HostCA)) return bad("unknown key type");
    auto key = Base64Decode(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!key || key->empty()) return bad("the key is not base64");
    p.PublicKey = std::move(*key);
    p.Address = std::string(line.substr(sp2 + 1));
    pins.push_back(std::move(p));
  }
  return {};
}

}  // namespace

std::string GatewayPin::KeyID() const { return crypto::Sha256Hex(PublicKey); }

std::string knownGatewaysPath() {
  std::string home = HomeDir().value_or("");
  if (!home.empty() && !home.ends_with('/')) home += '/';
  return home + ".zel/known_gateways";
}

std::string hostCAPinsPath(const std::string& known_gateways) { return dirOf(known_gateways) + "/known_host_cas"; }

Result<std::vector<GatewayPin>> loadPins(const std::string& path) {
  std::vector<GatewayPin> pins;
  ZEL_TRY(readPins(path, pins));
  ZEL_TRY(readPins(hostCAPinsPath(path), pins));
  return pins;
}

Result<std::optional<GatewayPin>> findPin(const std::string& path, std::string_view address, bool host_ca) {
  ZEL_TRY_ASSIGN(auto pins, loadPins(path));
  for (GatewayPin& p : pins) {
    if (p.Address == address && p.HostCA == host_ca) return std::optional<GatewayPin>(std::move(p));
  }
  return std::optional<GatewayPin>();
}

Result<void> savePin(const std::string& path, const GatewayPin& pin) {
  // One line per address: a line break in it would start a line of its own.
  if (pin.Address.empty() || pin.Address.find_first_of("\r\n") != std::string::npos) {
    return Fail(Errorf("known gateways: cannot remember the address %s", Quote(pin.Address).c_str()));
  }
  // readPins refuses an unknown type or an empty key, so writing such a pin would make every later
  // load fail.
  if (!knownKeyType(pin.KeyType, pin.HostCA) || pin.PublicKey.empty()) {
    return Fail(Errorf("known gateways: cannot remember a key of type %s", Quote(pin.KeyType).c_str()));
  }
  ZEL_TRY_ASSIGN(auto pins, loadPins(path));
  // Only the pin of the same kind goes: a new signing key leaves the host CA of that address
  // alone, and the other way round. The replacement moves to the end of its file.
  std::erase_if(pins, [&](const GatewayPin& p) { return p.Address == pin.Address && p.HostCA == pin.HostCA; });
  pins.push_back(pin);
  return writePins(path, pins);
}

Result<bool> removePin(const std::string& path, std::string_view address) {
  ZEL_TRY_ASSIGN(auto pins, loadPins(path));
  // The kind is not compared, so the signing key and the host CA of an address go together.
  std::size_t removed = std::erase_if(pins, [&](const GatewayPin& p) { return p.Address == address; });
  // Nothing matched, so neither file is rewritten.
  if (removed == 0) return false;
  ZEL_TRY(writePins(path, pins));
  return true;
}

}  // namespace zel::gateway
