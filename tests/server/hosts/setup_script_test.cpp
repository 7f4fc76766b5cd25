// The setup script: what it refuses to be made from, what it installs under
// --root, that a second run and a dry run change nothing, and that sshd
// takes the file it writes.

#include <filesystem>

#include "hosts_test_util.h"
#include "protocol/ssh_wire.h"

namespace zel::server::hosts::testing {
namespace {

// Every file and directory under `dir`, with its mode, one per line.
std::string Tree(const std::string& dir) {
  // The iterator visits entries in no fixed order, so the lines are gathered and sorted first;
  // without that, two snapshots of the same tree could compare unequal.
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Cutting off `dir` leaves paths as the host would see them, such as "/etc/ssh/zel". The mode
    // is printed in decimal, so 0644 shows as 420. Contents are not part of a line: a test that
    // cares about them must read the file as well.
    lines.push_back(e.path().string().substr(dir.size()) + " " + std::to_string(ModeOf(e.path().string())));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

using SetupScriptTest = HostTest;

// The steps build on one another: the second run and the repair both start from the tree the first
// run left, and `before` is the state they must return to.
TEST_F(SetupScriptTest, InstallsEachFileOnceAndASecondRunChangesNothing) {
  RunResult first = RunSetup({"--root", Root()});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("create /etc/ssh/sshd_config.d/zel.conf\n"), std::string::npos) << first.out;

  const std::string r = Root();
  // An unreadable file becomes an empty string here, which cannot equal the key line ssh-keygen
  // wrote, so a missing file fails the comparison instead of dereferencing an empty result.
  EXPECT_EQ(ReadFile(r + "/etc/ssh/zel/user_ca.pub").value_or(""), input_.ca_line);
  std::string krl = ReadFile(r + "/etc/ssh/zel/revoked.krl").value_or("");
  EXPECT_EQ(Bytes(krl.begin(), krl.end()), input_.krl);
  EXPECT_EQ(ReadFile(r + "/etc/ssh/sshd_config.d/zel.conf").value_or(""),
            "# zel: log-ins with certificates from the zel Gateway's user CA, each for\n"
            "# LOGIN@db1 only, unless the key is on the Gateway's revocation list.\n"
            "# Written by zel's host setup; run it again rather than editing this.\n"
            "TrustedUserCAKeys /etc/ssh/zel/user_ca.pub\n"
            "RevokedKeys /etc/ssh/zel/revoked.krl\n"
            "AuthorizedPrincipalsCommand /bin/echo %u@db1\n"
            "AuthorizedPrincipalsCommandUser nobody\n");
  for (const char* f : {"/etc/ssh/zel/user_ca.pub", "/etc/ssh/zel/revoked.krl", "/etc/ssh/sshd_config.d/zel.conf",
                        "/etc/systemd/system/zel-krl-fetch.service", "/etc/systemd/system/zel-krl-fetch.timer"}) {
    // ModeOf gives 0 for a path it cannot stat, so this also fails when the file was not
    // installed. Its mask keeps the setuid, setgid and sticky bits, so a stray one of those would
    // show too.
    EXPECT_EQ(ModeOf(r + f), 0644u) << f;
  }
  EXPECT_EQ(ModeOf(r + "/usr/local/sbin/zel-krl-fetch"), 0755u);
  EXPECT_EQ(ModeOf(r + "/var/lib/zel"), 0755u);
  std::string timer = ReadFile(r + "/etc/systemd/system/zel-krl-fetch.timer").value_or("");
  // The fixture leaves input_.interval alone, so the five minutes expected here are the default of
  // SetupInput.
  EXPECT_NE(timer.find("OnUnitActiveSec=5min\n"), std::string::npos) << timer;

  const std::string before = Tree(r);
  RunResult second = RunSetup({"--root", Root()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The whole output is compared, not searched, so a single extra line about a change would fail.
  EXPECT_EQ(second.out, "nothing to change: host db1 is set up for zel\n");
  EXPECT_EQ(Tree(r), before);

  // A file gone astray is put back, and only that one.
  ASSERT_EQ(::chmod((r + "/etc/ssh/sshd_config.d/zel.conf").c_str(), 0666), 0);
  RunResult mend = RunSetup({"--root", Root()});
  // Paths under the root are reported without the root, while the script names itself by the path
  // RunSetup ran it with. Matching the full text shows that the one altered mode, 0666, led to one
  // repair and no other.
  EXPECT_EQ(mend.out,
            "set mode 644 and owner root on /etc/ssh/sshd_config.d/zel.conf\n"
            "done: 1 change; see the list's age with: sh " +
                Path("setup.sh") + " --status\n");
  EXPECT_EQ(Tree(r), before);
}

TEST_F(SetupScriptTest, DryRunPrintsTheChangesAndMakesNone) {
  // RunSetup writes setup.sh beside the root directory, not in it, so the script itself never
  // appears in the snapshot.
  const std::string before = Tree(Root());
  RunResult dry = RunSetup({"--dry-run", "--root", Root()});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would create /etc/ssh/zel/revoked.krl\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would create /usr/local/sbin/zel-krl-fetch\n"), std::string::npos) << dry.out;
  // The count is exact: a change that makes the script install one thing more or less on a fresh
  // root has to alter this number.
  EXPECT_NE(dry.out.find("dry run: 9 changes, none made\n"), std::string::npos) << dry.out;
  EXPECT_EQ(Tree(Root()), before);
}

TEST_F(SetupScriptTest, RefusesAnSshdThatDoesNotReadItsConfigDirectory) {
  // The word Include is present, but behind a comment sign, so a plain search for the directory's
  // name would wrongly accept this file.
  ASSERT_TRUE(WriteFile(Root() + "/etc/ssh/sshd_config", "# Include sshd_config.d/*.conf\nPort 22\n", 0644));
  const std::string before = Tree(Root());
  RunResult r = RunSetup({"--root", Root()});
  EXPECT_EQ(r.exit_code, 1);
  // The line feeds on both sides require the missing directive to stand on a line of its own,
  // ready to be copied into sshd_config.
  EXPECT_NE(r.err.find("\nInclude /etc/ssh/sshd_config.d/*.conf\n"), std::string::npos) << r.err;
  // The refusal has to come before the first change, or a host would be left half set up.
  EXPECT_EQ(Tree(Root()), before);
}

TEST_F(SetupScriptTest, KeepsANewerListTheFetcherInstalled) {
  ASSERT_EQ(RunSetup({"--root", Root()}).exit_code, 0);
  // What the fetcher would have put there since: version 9.
  ASSERT_TRUE(Keygen("user"));
  // Without -u, ssh-keygen -k writes a new list over the installed one. The script still carries
  // the list from EmptyKrl, version 0, so the installed version 9 is the newer of the two.
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-k", "-f", Root() + "/etc/ssh/zel/revoked.krl", "-z", "9", Path("user.pub")}));
  auto fetched = ReadFile(Root() + "/etc/ssh/zel/revoked.krl");
  ASSERT_TRUE(fetched);
  // The installed list now differs from the one in the script, yet this must not count as a
  // change; putting the older list back would drop the revocation of user.pub.
  EXPECT_EQ(RunSetup({"--root", Root()}).out, "nothing to change: host db1 is set up for zel\n");
  EXPECT_EQ(ReadFile(Root() + "/etc/ssh/zel/revoked.krl").value_or(""), *fetched);

  RunResult status = RunSetup({"--status", "--root", Root()});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("/etc/ssh/zel/revoked.krl, version 9, generated "), std::string::npos) << status.out;
  // The version 9 list was put in place by ssh-keygen and the fetcher never ran, so there is no
  // successful fetch to report.
  EXPECT_NE(status.out.find("last good fetch: never"), std::string::npos) << status.out;
}

TEST_F(SetupScriptTest, TheSshdFileItWritesIsTakenAsItIs) {
  ASSERT_EQ(RunSetup({"--root", Root()}).exit_code, 0);
  // sshd refuses a configuration for which it can load no host key, even when only checking it, so
  // the test needs a key of its own.
  ASSERT_TRUE(Keygen("host_key"));
  ASSERT_TRUE(WriteFile(Path("sshd_config"),
                        "Include " + Root() + "/etc/ssh/sshd_config.d/zel.conf\nHostKey " + Path("host_key") + "\n",
                        0600));
  std::string out;
  ASSERT_TRUE(RunQuiet({"/usr/sbin/sshd", "-t", "-f", Path("sshd_config")}, &out)) << out;
  // The values the script checks on a real host with sshd -T, as sshd shows them.
  ASSERT_TRUE(RunQuiet({"/usr/sbin/sshd", "-T", "-f", Path("sshd_config")}, &out)) << out;
  // sshd -T prints keywords in lower case, one setting per line; the line feeds around each text
  // make it match a whole line, so a longer value does not pass.
  for (const char* want :
       {"\ntrustedusercakeys /etc/ssh/zel/user_ca.pub\n", "\nrevokedkeys /etc/ssh/zel/revoked.krl\n",
        "\nauthorizedprincipalscommand /bin/echo %u@db1\n", "\nauthorizedprincipalscommanduser nobody\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
  auto script = SetupScript(input_);
  ASSERT_TRUE(script);
  // The script compares sshd's output with its own strings. The loop above pins what sshd prints
  // and this one pins what the script looks for, so the two must be changed together.
  for (const char* checked : {"\"trustedusercakeys $ZEL_DIR/user_ca.pub\" \"revokedkeys $KRL\"",
                              "\"authorizedprincipalscommand /bin/echo %u@$HOST\" "
                              "\"authorizedprincipalscommanduser nobody\""}) {
    EXPECT_NE(script->find(checked), std::string::npos) << checked;
  }
}

TEST_F(SetupScriptTest, RefusesInputThatCouldChangeWhatTheScriptRuns) {
  struct Case {
    const char* name;
    void (*spoil)(SetupInput&);
  };
  // Each entry spoils one field of an otherwise valid input. Some rely on its layout:
  // "ssh-ed25519" is the 11 characters replaced by "ssh-rsa", ca_line ends in a line feed, so
  // appended text starts a second line, and byte 11 of the list is the last of the format version.
  const Case kCases[] = {
      {"host with ;", [](SetupInput& in) { in.host = "db1;reboot"; }},
      {"host with space", [](SetupInput& in) { in.host = "db1 x"; }},
      {"host not canonical", [](SetupInput& in) { in.host = "DB1."; }},
      {"host with %", [](SetupInput& in) { in.host = "db%h"; }},
      {"URL with a quote", [](SetupInput& in) { in.gateway_url = "https://gw.example.com/'$(reboot)'"; }},
      {"URL with a query", [](SetupInput& in) { in.gateway_url = "https://gw.example.com/?a=b"; }},
      {"URL with a user", [](SetupInput& in) { in.gateway_url = "https://u:p@gw.example.com"; }},
      {"URL with a line feed", [](SetupInput& in) { in.gateway_url = "https://gw.example.com\nreboot"; }},
      {"URL of plain http", [](SetupInput& in) { in.gateway_url = "http://gw.example.com"; }},
      {"URL of another scheme", [](SetupInput& in) { in.gateway_url = "file:///etc/shadow"; }},
      {"URL with a bad port", [](SetupInput& in) { in.gateway_url = "https://gw.example.com:99999"; }},
      {"CA line not base64", [](SetupInput& in) { in.ca_line = "ssh-ed25519 AAAA$(reboot)"; }},
      {"CA line of another type", [](SetupInput& in) { in.ca_line.replace(0, 11, "ssh-rsa"); }},
      {"CA line with two lines", [](SetupInput& in) { in.ca_line += "ZEL_END\nreboot\n"; }},
      {"CA comment with $", [](SetupInput& in) { in.ca_line = in.ca_line.substr(0, in.ca_line.size() - 1) + " $x"; }},
      {"CA bundle without a certificate", [](SetupInput& in) { in.ca_bundle = "not a PEM"; }},
      {"interval not whole minutes", [](SetupInput& in) { in.interval = std::chrono::seconds(90); }},
      {"interval too long", [](SetupInput& in) { in.interval = std::chrono::hours(25); }},
      {"no revocation list", [](SetupInput& in) { in.krl.clear(); }},
      {"revocation list of another format", [](SetupInput& in) { in.krl[11] = 2; }},
      {"host certificate not base64",
       [](SetupInput& in) { in.host_certs = {"ssh-ed25519-cert-v01@openssh.com AAAA$(reboot)"}; }},
      {"host certificate with a line feed",
       [](SetupInput& in) { in.host_certs = {"ssh-ed25519-cert-v01@openssh.com AAAA\nZEL_END\nreboot"}; }},
      {"host certificate of a key, not a certificate", [](SetupInput& in) { in.host_certs = {in.ca_line}; }},
      {"two host certificates of one type",
       [](SetupInput& in) {
         // The blob holds nothing but the type name as an SSH string: a four-byte length and 32
         // characters, 36 bytes in all. It is valid base64 and agrees with the word before it,
         // which leaves the repeated type as the point of the case.
         Bytes b;
         protocol::SSHWriter(b).String("ssh-ed25519-cert-v01@openssh.com");
         const std::string blob = Base64Encode(b);
         in.host_certs = {"ssh-ed25519-cert-v01@openssh.com " + blob, "ssh-ed25519-cert-v01@openssh.com " + blob};
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one spoiled field from hiding the next, and leaves input_
    // valid for the accepted URL at the end.
    SetupInput in = input_;
    c.spoil(in);
    auto r = SetupScript(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBadSetupInput)) << r.error().Text();
  }
  // A loopback Gateway may be plain http; a trailing slash is dropped.
  input_.gateway_url = "http://127.0.0.1:8443/";
  auto ok = SetupScript(input_);
  ASSERT_TRUE(ok) << ok.error().Text();
  // Had the slash been kept, the path would begin with "//v1". URL and PROTO are matched as one
  // text, so the protocol must follow the scheme of the URL.
  EXPECT_NE(ok->find("URL='http://127.0.0.1:8443/v1/krl?host=db1'\nPROTO='=http'\n"), std::string::npos);
}

TEST(CanonicalHostName, LowersCaseAndDropsTheTrailingDot) {
  EXPECT_EQ(CanonicalHostName("DB1.Example.COM.").value_or(""), "db1.example.com");
  EXPECT_EQ(CanonicalHostName("fd00::1").value_or(""), "fd00::1");
  // One trailing dot is dropped, so "." becomes empty and "..." still has empty labels; both are
  // refused, as is a leading dash.
  for (const char* bad : {"", ".", "-db1", "db1/x", "db1@x", "db1\n", "..."}) {
    EXPECT_FALSE(CanonicalHostName(bad)) << bad;
  }
}

TEST(ParseInterval, TakesSecondsMinutesAndHours) {
  // The fallback of zero seconds cannot be mistaken for a parsed value, since no expected value is
  // zero and "0m" is refused below.
  EXPECT_EQ(ParseInterval("5m").value_or(std::chrono::seconds(0)), std::chrono::seconds(300));
  EXPECT_EQ(ParseInterval("120s").value_or(std::chrono::seconds(0)), std::chrono::seconds(120));
  EXPECT_EQ(ParseInterval("2h").value_or(std::chrono::seconds(0)), std::chrono::seconds(7200));
  // The refusals cover a missing unit, a missing number, zero, a sign, a space, an unknown unit
  // and a fraction.
  for (const char* bad : {"", "5", "m", "0m", "-5m", "5 m", "5d", "1.5h"}) {
    auto r = ParseInterval(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrBadSetupInput));
  }
}

TEST(EmptyKrl, IsAListSshKeygenReadsAsVersionZero) {
  auto dir = TempDir::Create("zel-krl-test-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/empty.krl";
  Bytes krl = EmptyKrl(1700000000);
  ASSERT_TRUE(WriteFile(path, AsText(krl), 0644));
  std::string out;
  // ssh-keygen -Q -l prints the list's contents with no key to look up, so success means the file
  // was parsed.
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-Q", "-l", "-f", path}, &out)) << out;
  // Version 0 is what lets a fetched list with a higher number count as newer than the one the
  // script carries.
  EXPECT_NE(out.find("# KRL version 0\n"), std::string::npos) << out;
  EXPECT_TRUE(LooksLikeKrl(krl));
}

}  // namespace
}  // namespace zel::server::hosts::testing
