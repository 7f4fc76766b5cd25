/*
 * Renders an ssh configuration block that sends logins through zel, then prints it, installs it or
 * takes it out again. runSSHConfig settles trust with the Gateway, gathers the Host patterns, has
 * sshConfigText build the block and either prints it or passes it to installSSHConfig. Installing
 * touches two files: zel's own, which holds the block, and the user's config, which gains a marker
 * line and an Include. withInclude and withoutInclude only edit text and must agree exactly on
 * those two lines, so both use includeLine and the marker constants.
 */
#include "client/cli/ssh_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/cli/ls.h"
#include "client/session/session.h"

namespace zel::cli {
namespace {

// ~/.ssh/config is the user's own, but it is still read under a limit.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Uninstalling compares the markers as whole lines. If either text changes, the marker of an
// earlier install is no longer recognised and stays behind when its Include is taken out.
constexpr std::string_view kMarker = "# Added by 'zel ssh-config --install'; 'zel ssh-config --uninstall' removes it.";
constexpr std::string_view kMarkerCreated =
    "# Added by 'zel ssh-config --install', which created this file; 'zel ssh-config --uninstall' removes it.";

bool patternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '*' || c == '?' || c == ':';
}

// A Host pattern written as it is: letters, digits, . - _ : and the
// wildcards, with an optional leading "!" (ssh's negation).
bool plainPattern(std::string_view p) {
  // Only one "!" is dropped: "!web*" passes, "!!web" fails at the second "!", and "!" alone fails
  // as empty.
  if (p.starts_with('!')) p.remove_prefix(1);
  if (p.empty()) return false;
  for (char c : p) {
    if (!patternChar(c)) return false;
  }
  return true;
}

// ssh expands %-tokens in these values: a literal % is written %%.
std::string escapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A file name as a configuration value: double quotes around one holding
// white space (ssh splits at it), % escaped.
Result<std::string> configPath(std::string_view path) {
  // A quote would end the quoting added below and a line break would end the directive, so both
  // are errors.
  if (path.find_first_of("\"\r\n") != std::string_view::npos) {
    return Fail(Errorf("cannot write the path %s into an ssh configuration", Quote(path).c_str()));
  }
  std::string p = escapePercent(path);
  if (p.find_first_of(" \t") != std::string::npos) p = "\"" + p + "\"";
  return p;
}

// The key handover of `zel proxy` (src/client/cli/proxy.h): ssh takes the
// fresh key and certificate from the proxy's one-key agent at the socket the
// proxy makes for each login, host and port, and must be free to offer
// agent keys that match no IdentityFile. HOME is written out, since ssh
// expands '~' from the password database instead.
Result<std::vector<std::string>> keyHandoverLines() {
  ZEL_TRY_ASSIGN(auto home, HomeDir());
  while (home.ends_with('/')) home.pop_back();
  // Only the directory is escaped; the tokens added below need their single % for ssh to expand
  // them.
  ZEL_TRY_ASSIGN(auto dir, configPath(home + "/.zel/agent"));
  // For a directory with a blank, the closing quote moves behind the tokens so that the value
  // stays one word: "/home/a b/.zel/agent" becomes "/home/a b/.zel/agent/%r@%h:%p". Looking at the
  // last character is enough, since configPath refuses a path with a quote of its own.
  const bool quoted = dir.ends_with('"');
  if (quoted) dir.pop_back();
  std::string agent = dir + "/%r@%h:%p" + (quoted ? "\"" : "");
  return std::vector<std::string>{"IdentityAgent " + agent, "IdentitiesOnly no"};
}

// The first line decides for the whole text; a text without a newline gets "\n". The nl > 0 test
// keeps text[nl - 1] in range when the text starts with a newline.
std::string_view lineEnding(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The text's lines, each with its own ending (the last may have none).
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Joined again they give the
  // same bytes, which withoutInclude relies on.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

std::string_view withoutEnding(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The line withInclude writes and withoutInclude searches for. If its form changes, Includes from
// earlier installs no longer match: installing adds a second one and uninstalling misses the
// first.
std::string includeLine(std::string_view include_path) {
  return "Include " + configPath(include_path).value_or(std::string(include_path));
}

// The defaults stand for a missing file: readConfig then sets only path, and installSSHConfig
// creates the file with mode 0600.
struct ConfigFile {
  std::string path;  // the file written: a symlink's target
  bool exists = false;
  mode_t mode = 0600;
  std::string text;
};

Result<ConfigFile> readConfig(const std::string& path) {
  ConfigFile f;
  f.path = path;
  struct stat st {};
  // lstat sees a link itself, so only a missing name counts as "no file yet". A link whose target
  // is missing gets past this check and fails in realpath instead.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return f;
    return Fail(SysError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The link stays; what it points at is edited in place of it.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return Fail(SysError("resolve", path, errno));
    f.path = resolved;
    // Until here st describes the link; the type, size and mode used below must be the target's.
    if (::stat(f.path.c_str(), &st) != 0) return Fail(SysError("stat", f.path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path.c_str()));
  if (static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) {
    return Fail(Errorf("%s: larger than 1 MiB", path.c_str()));
  }
  ZEL_TRY_ASSIGN(f.text, ReadFile(f.path));
  f.exists = true;
  f.mode = st.st_mode & 07777;
  return f;
}

std::string sshConfigPath(const std::string& home) { return home + "/.ssh/config"; }
std::string ownConfigPath(const std::string& home) { return home + "/.zel/ssh_config"; }

}  // namespace

Result<std::string> sshConfigText(const SSHConfigBlock& block) {
  if (block.patterns.empty()) return Fail(Error::New("no host to configure: give --pattern"));
  for (const std::string& p : block.patterns) {
    if (!plainPattern(p))
      return Fail(Errorf("cannot write the host pattern %s into an ssh configuration", Quote(p).c_str()));
  }
  // The address also stands in the block's leading comment, where a line break would end the
  // comment and make the rest a directive.
  if (block.gateway_url.find_first_of("\r\n") != std::string::npos) {
    return Fail(
        Errorf("cannot write the Gateway address %s into an ssh configuration", Quote(block.gateway_url).c_str()));
  }
  if (block.zel_path.find_first_of("\r\n") != std::string::npos) {
    return Fail(Errorf("cannot write the path %s into an ssh configuration", Quote(block.zel_path).c_str()));
  }
  std::string text = "# ssh to these hosts goes through zel and the Gateway " + block.gateway_url +
                     ": one approval, one short-lived certificate per connection.\n"
                     "# Written by 'zel ssh-config', which rewrites it: put your own settings in ~/.ssh/config.\n";
  // Joining with blanks is unambiguous because plainPattern admits none. In the ProxyCommand that
  // follows, only the quoted words are escaped, so "a%20b" is written "a%%20b" and ssh turns it
  // back, while %r %h %p stay bare for ssh to fill in login, host and port.
  text += "Host " + Join(block.patterns, " ") + "\n";
  // The shell runs ProxyCommand after ssh has expanded its %-tokens.
  text += "    ProxyCommand " +
          escapePercent(shellQuote(block.zel_path) + " --gateway " + shellQuote(block.gateway_url)) +
          " proxy %r %h %p\n";
  ZEL_TRY_ASSIGN(auto handover, keyHandoverLines());
  for (const std::string& line : handover) text += "    " + line + "\n";
  if (block.known_hosts.empty()) {
    text += "    # The Gateway publishes no host CA: ssh checks host keys as it does by itself.\n";
  } else {
    // ssh accepts several files here, split at white space, so a path with a blank needs the
    // quotes configPath adds.
    ZEL_TRY_ASSIGN(auto kh, configPath(block.known_hosts));
    text += "    UserKnownHostsFile " + kh + "\n";
    text += "    StrictHostKeyChecking yes\n";
  }
  return text;
}

std::string withInclude(std::string_view config, std::string_view include_path, bool created) {
  const std::string include = includeLine(include_path);
  // A matching line counts wherever it stands and with or without a marker above it, so installing
  // again adds no second Include.
  for (std::string_view line : splitLines(config)) {
    if (withoutEnding(line) == include) return std::string(config);
  }
  const std::string_view eol = lineEnding(config);
  std::string out;
  // The lines go on top because ssh keeps the first value it finds for most options, and because
  // an Include below a Host or Match line would apply only within that section.
  out.append(created ? kMarkerCreated : kMarker).append(eol);
  out.append(include).append(eol);
  out.append(config);
  return out;
}

std::string withoutInclude(std::string_view config, std::string_view include_path, bool* remove_file) {
  const std::string include = includeLine(include_path);
  auto lines = splitLines(config);
  bool created = false;
  // The lines to drop are [from, from + count). Without a match the range stays empty at the end,
  // every line is copied, and the caller sees the text unchanged.
  std::size_t from = lines.size(), count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (withoutEnding(lines[i]) != include) continue;
    from = i;
    count = 1;
    std::string_view before = i > 0 ? withoutEnding(lines[i - 1]) : std::string_view();
    // The marker goes too only when it stands directly above. With the marker at index 0 and the
    // Include at 1, from is 0 and count is 2; without a marker, from is 1 and count is 1.
    if (before == kMarker || before == kMarkerCreated) {
      created = before == kMarkerCreated;
      from = i - 1;
      count = 2;
    }
    break;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < from || i >= from + count) out.append(lines[i]);
  }
  // Even one blank line left over keeps the file. A file that existed but was empty got the plain
  // marker, so it stays, empty again.
  if (remove_file != nullptr) *remove_file = created && out.empty();
  return out;
}

// zel's own file is written before the Include that names it, so a failure in between leaves an
// unused file and not an Include of a missing one.
Result<void> installSSHConfig(const std::string& home, const std::string& block, std::FILE* out) {
  const std::string own = ownConfigPath(home);
  ZEL_TRY(MakeDirs(home + "/.zel", 0700));
  auto current = ReadFile(own);
  if (!current || *current != block) ZEL_TRY(WriteFileAtomic(own, block, 0600));
  std::fprintf(out, "Wrote the block to %s.\n", own.c_str());

  const std::string config_path = sshConfigPath(home);
  ZEL_TRY_ASSIGN(auto config, readConfig(config_path));
  if (!config.exists) ZEL_TRY(MakeDirs(home + "/.ssh", 0700));
  std::string updated = withInclude(config.text, own, !config.exists);
  if (config.exists && updated == config.text) {
    std::fprintf(out, "%s includes it already.\n", config_path.c_str());
    return {};
  }
  // config.path may be a link's target, which keeps the rename from replacing the link; the
  // messages name the path the user knows.
  ZEL_TRY(WriteFileAtomic(config.path, updated, config.mode));
  std::fprintf(out, "Included it at the top of %s; 'zel ssh-config --uninstall' takes it out again.\n",
               config_path.c_str());
  return {};
}

// Runs in the reverse order of installing: an error while editing the config returns before the
// file it includes is removed. A missing config is skipped, and zel's own file is still removed.
Result<void> uninstallSSHConfig(const std::string& home, std::FILE* out) {
  const std::string own = ownConfigPath(home);
  const std::string config_path = sshConfigPath(home);
  ZEL_TRY_ASSIGN(auto config, readConfig(config_path));
  if (config.exists) {
    bool remove_file = false;
    std::string updated = withoutInclude(config.text, own, &remove_file);
    if (remove_file) {
      if (::unlink(config.path.c_str()) != 0) return Fail(SysError("remove", config.path, errno));
      std::fprintf(out, "Removed %s, which zel had created.\n", config_path.c_str());
    } else if (updated != config.text) {
      ZEL_TRY(WriteFileAtomic(config.path, updated, config.mode));
      std::fprintf(out, "Took the Include of %s out of %s.\n", own.c_str(), config_path.c_str());
    } else {
      std::fprintf(out, "%s does not include %s.\n", config_path.c_str(), own.c_str());
    }
  }
  if (::unlink(own.c_str()) == 0) {
    std::fprintf(out, "Removed %s.\n", own.c_str());
  } else if (errno != ENOENT) {
    return Fail(SysError("remove", own, errno));
  }
  return {};
}

namespace {

// The running program, so that ssh finds this zel whatever its PATH.
std::string selfPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. If the
  // link cannot be read, the bare name is left for ssh's shell to find in PATH.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("zel");
}

// Given patterns replace the Gateway's list and spare the query; sshConfigText checks them later,
// where one bad pattern fails the command. Listed names are filtered here instead, so an odd one
// costs only its own entry.
Result<std::vector<std::string>> patternsFrom(const Settings& settings) {
  if (!settings.sshConfigPatterns.empty()) return settings.sshConfigPatterns;
  ZEL_TRY_ASSIGN(auto servers, listServers(settings));
  std::vector<std::string> names;
  // plainPattern accepts a leading "!", but such a name would exclude hosts instead of naming one,
  // hence the second test.
  for (const auto& s : servers) {
    // A name the Gateway lists that ssh would read as something else is left out.
    if (plainPattern(s.Hostname) && !s.Hostname.starts_with('!')) {
      names.push_back(s.Hostname);
    } else {
      std::fprintf(stderr, "[zel] leaving out the server name %s: not a plain host name\n",
                   Quote(TerminalSafe(s.Hostname)).c_str());
    }
  }
  if (names.empty()) {
    return Fail(Errorf("the Gateway %s lists no server for this device: give --pattern",
                       TerminalSafe(settings.gatewayURL).c_str()));
  }
  return names;
}

Result<void> runSSHConfig(const Settings& settings) {
  if (settings.sshConfigInstall && settings.sshConfigUninstall) {
    return Fail(Error::New("--install and --uninstall do not go together"));
  }
  ZEL_TRY_ASSIGN(auto home, HomeDir());
  // Uninstalling works on local files alone and returns before a session is made, so it needs no
  // reachable Gateway.
  if (settings.sshConfigUninstall) return uninstallSSHConfig(home, stdout);

  // Standard output is the block: everything else goes to standard error.
  log::SetOutput(stderr);
  auto s = session::NewSession(settings.gatewayURL, "");
  s.SetOutput(stderr);
  ZEL_TRY(s.TrustGateway());
  ZEL_TRY_ASSIGN(auto patterns, patternsFrom(settings));
  // The values fill SSHConfigBlock by position. Three of its four fields are strings, so
  // reordering them there would swap values here without a compile error.
  ZEL_TRY_ASSIGN(auto text, sshConfigText({selfPath(), settings.gatewayURL, std::move(patterns), s.knownHosts()}));
  if (settings.sshConfigInstall) return installSSHConfig(home, text, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

// Each flag is bound to a Settings field by member pointer, so the action reads the parsed values
// from its Settings argument and not from the command.
std::unique_ptr<Command> newSSHConfigCmd() {
  auto cmd = std::make_unique<Command>("ssh-config", "Print (or install) an ssh configuration that goes through zel");
  cmd->AddFlag(Flag::List("pattern", 0, "Host pattern to configure instead of the Gateway's servers (repeatable)",
                          &Settings::sshConfigPatterns));
  cmd->AddFlag(Flag::Bool("install", "Write it to ~/.zel/ssh_config and Include that from ~/.ssh/config",
                          &Settings::sshConfigInstall));
  cmd->AddFlag(Flag::Bool("uninstall", "Take out what --install added", &Settings::sshConfigUninstall));
  cmd->Long(
      "Print an OpenSSH configuration block that sends ssh, scp, sftp, rsync, git and every other tool that runs\n"
      "ssh through zel: for the servers the Gateway lists for this device (or the --pattern hosts), ssh runs\n"
      "'zel proxy', which asks for approval and a short-lived certificate for each connection.\n"
      "\n"
      "When the Gateway publishes a host CA (pinned in ~/.zel/known_host_cas beside its signing key), the block\n"
      "also has ssh check host keys against ~/.zel/known_hosts with StrictHostKeyChecking yes: a host with a\n"
      "certificate from that CA is trusted with no prompt, any other key is refused.\n"
      "\n"
      "--install writes the block to ~/.zel/ssh_config and adds one Include line, under a comment, at the very\n"
      "top of ~/.ssh/config (creating it when missing); your own lines are left as they are, and running it\n"
      "again changes nothing. --uninstall takes out exactly those lines and removes ~/.zel/ssh_config.\n"
      "Run --install again when the Gateway's servers change or it starts publishing a host CA.");
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) { return runSSHConfig(settings); });
  return cmd;
}

}  // namespace zel::cli
