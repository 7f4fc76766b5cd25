// zel-gateway as a program: init, serve and the admin commands, black box.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/fs.h"
#include "base/http.h"
#include "json/reader.h"
#include "support/gateway_server.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/test_pki.h"

namespace zel::testing {
namespace {

// Runs the built gateway binary and judges it by exit codes, printed text, file modes, logs and
// HTTP answers. GatewayServer holds a state already made by init and runs admin commands on it,
// while Gateway passes bare arguments for cases that need another state, a refused start or no
// state. Mode reads the permission bits that the privacy checks compare. Tests build their own
// states and share none, but steps within a test depend on order: a mode or file is changed, the
// refusal is checked, and the change is often undone to show that the same command works again.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits as well, so a stray one of those also fails
  // an exact comparison such as 0700.
  return st.st_mode & 07777;
}

// Puts the binary's path in front as the program to run. Nothing else is added, so a caller that
// needs a state must pass --state itself.
RunResult Gateway(std::vector<std::string> args) {
  args.insert(args.begin(), GatewayBinary());
  return RunProgram(args);
}

TEST(GatewayInit, MakesAPrivateStateAndNeverOverwritesIt) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  const std::string& s = gw.StateDir();
  EXPECT_EQ(Mode(s), 0700u);
  for (const char* f : {"/config.toml", "/signing_key.pem", "/ca_key.pem", "/gateway.db", "/vapid_key.pem"}) {
    EXPECT_EQ(Mode(s + f), 0600u) << f;
  }
  EXPECT_EQ(Mode(s + "/ca.pub"), 0644u);
  // The CA line is printed as it is stored, with where it is stored.
  const std::string line = gw.CAPublicKeyLine();
  EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAA")) << line;
  // The newlines on both sides require the CA line to stand alone in the output, ready to be
  // copied whole.
  EXPECT_NE(gw.InitOutput().find("\n" + line + "\n"), std::string::npos) << gw.InitOutput();
  EXPECT_NE(gw.InitOutput().find(s + "/ca.pub"), std::string::npos);
  EXPECT_EQ(gw.Admin({"ca-key"}).out, line + "\n");
  // No private key material in what init prints.
  EXPECT_EQ(gw.InitOutput().find("PRIVATE"), std::string::npos);

  auto again = Gateway({"init", "--state", s});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "init: " + s + " already holds a state; refusing to overwrite it\n");
  // The same CA line after the refused init shows that the existing key was not replaced on the
  // way to the error.
  EXPECT_EQ(gw.Admin({"ca-key"}).out, line + "\n");

  // Uses a sibling path, because the first state's directory is already taken and would be refused
  // before the key type mattered.
  auto p256 = Gateway({"init", "--state", s + "-p256", "--key-type", "p256"});
  EXPECT_EQ(p256.exit_code, 0) << p256.err;
  EXPECT_NE(p256.out.find("(p256, ID "), std::string::npos) << p256.out;
  EXPECT_EQ(Gateway({"init", "--state", s + "-x", "--key-type", "rsa"}).exit_code, 1);
}

TEST(GatewayServe, PrintsWhereItListensAndStopsCleanly) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Start()) << gw.Error();
  // The port may not start with 0, so the address has to show the port really bound, not the 0
  // that asks the system to choose one.
  EXPECT_TRUE(std::regex_match(gw.URL(), std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*"))) << gw.URL();
  http::Request req;
  req.url = gw.URL() + "/v1/health";
  auto r = http::Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  req.url = gw.URL() + "/v1/nothing";
  ASSERT_TRUE(http::Do(req));
  // It holds the CA key in memory: it leaves no core file behind.
  std::ifstream limits("/proc/" + std::to_string(gw.Pid()) + "/limits");
  std::string line;
  // Stops with the wanted line still in the variable. If the file is missing or has no such line,
  // the string ends up empty and the match below fails.
  while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
  }
  // Both the soft and the hard limit must be 0; with a hard limit of 0 an unprivileged process
  // cannot raise the soft one again.
  EXPECT_TRUE(std::regex_search(line, std::regex("size +0 +0 +bytes"))) << line;
  EXPECT_EQ(gw.Stop(), 0);
  // Refusals are logged, successes not by default.
  EXPECT_NE(gw.Log().find("http peer=127.0.0.1 method=GET path=/v1/nothing status=404"), std::string::npos) << gw.Log();
  EXPECT_EQ(gw.Log().find("path=/v1/health"), std::string::npos) << gw.Log();
}

// The state's host CA, published by the server that holds it; a state
// made before host CAs has none to publish until host-ca init.
TEST(GatewayServe, PublishesTheStatesHostCA) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  const std::string line = ReadFile(gw.StateDir() + "/host_ca.pub").value_or("");
  ASSERT_TRUE(line.starts_with("ssh-ed25519 AAAA")) << line;
  EXPECT_NE(gw.InitOutput().find("@cert-authority * " + line), std::string::npos) << gw.InitOutput();
  EXPECT_EQ(Mode(gw.StateDir() + "/host_ca_key.pem"), 0600u);
  // Reads gw.URL() on each call, because the server is restarted between calls and may come back
  // on another port.
  auto fetch = [&] {
    http::Request req;
    req.url = gw.URL() + "/v1/gateway/host-ca";
    req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::Response{};
  };
  ASSERT_TRUE(gw.Start()) << gw.Error();
  auto r = fetch();
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v);
  // The stored file ends in a newline and the JSON value does not, so one is added before
  // comparing.
  EXPECT_EQ(v->Find("public_key")->AsString() + "\n", line);
  ASSERT_EQ(gw.Stop(), 0);

  // Only the private key is removed and host_ca.pub stays, so the 404 below shows that a leftover
  // public file is not enough to be published.
  ASSERT_EQ(::unlink((gw.StateDir() + "/host_ca_key.pem").c_str()), 0);
  ASSERT_TRUE(gw.Start()) << gw.Error();
  EXPECT_EQ(fetch().status, 404);
  ASSERT_EQ(gw.Stop(), 0);
  ASSERT_EQ(gw.Admin({"host-ca", "init"}).exit_code, 0);
  ASSERT_TRUE(gw.Start()) << gw.Error();
  r = fetch();
  EXPECT_EQ(r.status, 200);
  // The file is read again here, since host-ca init ran after the first line was taken and that
  // old value need not match.
  EXPECT_EQ(json::Parse(r.body)->Find("public_key")->AsString() + "\n",
            ReadFile(gw.StateDir() + "/host_ca.pub").value_or(""));
}

TEST(GatewayServe, SpeaksHttpsAndRefusesPlainHttpOffLoopback) {
  GatewayServer gw;
  TestPKI pki;
  ASSERT_TRUE(gw.Start(0, {"--tls-cert", pki.CertFile(), "--tls-key", pki.KeyFile()})) << gw.Error();
  EXPECT_TRUE(gw.URL().starts_with("https://127.0.0.1:")) << gw.URL();
  ::setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);
  // The HTTP client runs inside this test process, so the variable set above is what lets it
  // accept the test CA. It is unset right after the request, to keep it from reaching later ones.
  http::Request req;
  req.url = gw.URL() + "/v1/gateway/identity";
  auto r = http::Do(req);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  gw.Stop();
  // The TLS key is read as the state's keys are: owner-only.
  ASSERT_EQ(::chmod(pki.KeyFile().c_str(), 0640), 0);
  auto shared_key = Gateway({"serve", "--state", gw.StateDir(), "--listen", "127.0.0.1:0", "--tls-cert", pki.CertFile(),
                             "--tls-key", pki.KeyFile()});
  EXPECT_EQ(shared_key.exit_code, 1);
  // The certificate and key are the pair that just served HTTPS, so the changed mode is the only
  // difference from the start that worked.
  EXPECT_NE(shared_key.err.find("read TLS key: permissions 0640"), std::string::npos) << shared_key.err;

  // The refusal comes before anything listens.
  auto plain = Gateway({"serve", "--state", gw.StateDir(), "--listen", "192.0.2.1:8080"});
  EXPECT_EQ(plain.exit_code, 1);
  // This address is reserved for documentation and not normally present on a host. Trying to bind
  // it would give a different error, so the exact wording shows that the address was judged first.
  EXPECT_TRUE(plain.err.starts_with("refusing plain HTTP on 192.0.2.1")) << plain.err;
  EXPECT_EQ(plain.out, "");
}

TEST(GatewayAdmin, OnlyTheStatesOwnerGetsIn) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  // Another user cannot open the state (the test's own temporary directory
  // is private too, so they do not even see it).
  RunResult other = RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                GatewayBinary(), "devices", "--state", gw.StateDir()});
  // 126: the checkout itself is closed to that user (a clone under a private
  // home), so the program cannot even start, which proves nothing here.
  if (other.exit_code != 126) {
    // Only the exit status and the empty output are checked, because the message depends on how
    // far that user gets along the path.
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    EXPECT_EQ(other.out, "");
  }
  // A state directory opened up to others is refused, even to its owner.
  ASSERT_EQ(::chmod(gw.StateDir().c_str(), 0755), 0);
  auto open = gw.Admin({"devices"});
  EXPECT_EQ(open.exit_code, 1);
  EXPECT_NE(open.err.find("is open to other users (mode 0755)"), std::string::npos) << open.err;
  ASSERT_EQ(::chmod(gw.StateDir().c_str(), 0700), 0);
  // The same command succeeds once the mode is back, so the mode alone caused the refusal.
  EXPECT_EQ(gw.Admin({"devices"}).out, "No devices.\n");

  // So are the files with secrets in them that the directory may not guard:
  // the configuration (it may hold a database password), and a database
  // kept elsewhere.
  const std::string config = gw.StateDir() + "/config.toml";
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  auto shared_config = gw.Admin({"devices"});
  EXPECT_EQ(shared_config.exit_code, 1);
  EXPECT_NE(shared_config.err.find("permissions 0644 for " + config + " are too open"), std::string::npos)
      << shared_config.err;
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string elsewhere = gw.StateDir() + "-db";
  // Anyone may enter this directory, so the database inside is guarded by its own mode alone.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // A backup is a quick way to get a valid database there, and it is written with mode 0600.
  ASSERT_EQ(gw.Admin({"backup", elsewhere + "/gateway.db"}).exit_code, 0);
  std::string text = *ReadFile(config);
  const std::string default_db = "\n#database = \"gateway.db\"\n";
  ASSERT_NE(text.find(default_db), std::string::npos);
  // Replaced in place and not appended: in TOML a key that follows a table header belongs to that
  // table, so at the end of the file it could land in the wrong one.
  text.replace(text.find(default_db), default_db.size(), "\ndatabase = \"" + elsewhere + "/gateway.db\"\n");
  ASSERT_TRUE(WriteFile(config, text, 0600));
  // The moved database works while it is private, which makes its mode the only thing that changes
  // before the next refusal.
  EXPECT_EQ(gw.Admin({"devices"}).exit_code, 0);
  ASSERT_EQ(::chmod((elsewhere + "/gateway.db").c_str(), 0644), 0);
  auto shared_db = gw.Admin({"devices"});
  EXPECT_EQ(shared_db.exit_code, 1);
  EXPECT_NE(shared_db.err.find("open database: permissions 0644"), std::string::npos) << shared_db.err;
  // This directory lies beside the state and not inside it, so it is removed by hand.
  RemoveAll(elsewhere);

  auto none = Gateway({"devices", "--state", gw.StateDir() + "-missing"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("zel-gateway init --state"), std::string::npos) << none.err;
}

// Where another user can reach the state directory (as /var/lib/zel-gateway
// under /var/lib), the program itself refuses them, and the files refuse
// them too when read without it.
TEST(GatewayAdmin, AnotherUserIsRefusedByAReachableState) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as nobody";
  auto parent = TempDir::Create("zel-gateway-reachable-");
  ASSERT_TRUE(parent) << parent.error().Text();
  // Mode 0711 lets others pass through the directory without listing it. They can reach the state
  // by name, and the state's own protection is then what is tested.
  ASSERT_EQ(::chmod(parent->Path().c_str(), 0711), 0);
  const std::string state = parent->Path() + "/state";
  auto init = Gateway({"init", "--state", state});
  ASSERT_EQ(init.exit_code, 0) << init.err;

  auto as_nobody = [](std::vector<std::string> args) {
    // Clearing the supplementary groups matters: groups kept from root could still grant access
    // that nobody does not have.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return RunProgram(args);
  };
  // Reading and changing commands are both tried. The IDs need not exist, since the owner check
  // has to answer before any lookup.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"devices"},
                                                                                    {"request", "approve", "req-1"},
                                                                                    {"device", "revoke", "dev-1"},
                                                                                    {"server", "add", "h"},
                                                                                    {"audit"},
                                                                                    {"ca-key"}}) {
    std::vector<std::string> argv = {GatewayBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--state", state});
    RunResult r = as_nobody(argv);
    if (r.exit_code == 126) GTEST_SKIP() << "nobody cannot run the built program here: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << args[0] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    // Named, with the way to act as them.
    const std::string owner = CurrentUser();
    // Compared in full, so an error about a missing request or device, or a bare permission error,
    // would not pass.
    EXPECT_EQ(r.err, "state directory " + state + " belongs to user " + owner +
                         "; run the command as that user: sudo -u " + owner + " zel-gateway ...\n")
        << args[0];
  }
  for (const char* file : {"/gateway.db", "/ca_key.pem", "/signing_key.pem", "/config.toml"}) {
    // Here the gateway is not involved at all: plain file permissions have to stop the read.
    RunResult r = as_nobody({"/bin/cat", state + file});
    EXPECT_NE(r.exit_code, 0) << file;
    EXPECT_EQ(r.out, "") << file;
  }
  // Nothing of the attempts reached the state.
  auto audit = Gateway({"audit", "--json", "--state", state});
  // The output has one line per event, so a count of 1 leaves room only for the event written by
  // init.
  EXPECT_EQ(std::count(audit.out.begin(), audit.out.end(), '\n'), 1) << audit.out;
}

TEST(GatewayAdmin, ServersAndTheAuditTrail) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  // Names are stored in lower case and without the trailing dot: "DB1." becomes db1 and "Db1.Prod"
  // becomes db1.prod. Ports keep the order given, 2222 before 22.
  EXPECT_EQ(gw.Admin({"server", "add", "DB1.", "--port", "2222", "--port", "22", "--alias", "Db1.Prod"}).out,
            "Server db1 added (port 2222, 22; aliases: db1.prod).\n"
            "Set it up with 'zel-gateway host setup db1 --host-key FILE' (its host's public key) to take its "
            "certificates.\n");
  EXPECT_EQ(gw.Admin({"server", "add", "web"}).out,
            "Server web added (port 22).\nSet it up with 'zel-gateway host setup web --host-key FILE' (its host's "
            "public key) to take its certificates.\n");
  EXPECT_EQ(gw.Admin({"servers"}).out, "db1  2222, 22  aliases: db1.prod\nweb  22\n");
  // An alias names one server and is never another's name.
  for (std::vector<std::string> clash : {std::vector<std::string>{"server", "add", "web", "--alias", "db1.prod"},
                                         {"server", "add", "web", "--alias", "DB1"},
                                         {"server", "add", "db1.prod"}}) {
    auto refused = gw.Admin(clash);
    EXPECT_EQ(refused.exit_code, 1) << clash.back();
    EXPECT_TRUE(refused.err.starts_with("add server: ")) << refused.err;
  }
  // An alias does not stand in for the name here, so db1 is still present afterwards.
  EXPECT_EQ(gw.Admin({"server", "remove", "db1.prod"}).exit_code, 1);
  auto bad = gw.Admin({"server", "add", "db 2"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "add server: invalid server name db 2\n");
  EXPECT_EQ(gw.Admin({"server", "remove", "web"}).out, "Server web removed.\n");
  EXPECT_EQ(gw.Admin({"server", "remove", "web"}).exit_code, 1);
  // No approver was added to this state. The error is about the account and not the unknown
  // request, so the account is checked first.
  EXPECT_NE(gw.Admin({"request", "approve", "req_nothing"}).err.find("has no approver account"), std::string::npos);

  auto lines = gw.Admin({"audit", "--json"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  std::vector<std::string> actions;
  std::istringstream in(lines.out);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->IsObject()) << line;
    actions.push_back(v->Find("action")->AsString());
    EXPECT_EQ(v->Find("address")->AsString(), "local");
    EXPECT_TRUE(v->Find("actor")->AsString().starts_with("admin:"));
  }
  // Four events for all the commands above: the refused adds and removes, the refused approval and
  // the listings leave no entry with an action of their own.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"gateway.initialized", "server.added", "server.added", "server.removed"}));
  EXPECT_NE(gw.Admin({"audit", "--since", "1h"}).out.find("server.removed"), std::string::npos);
  // --since takes a span such as 1h or a full timestamp. A time in the far future selects nothing
  // and prints nothing, while a word that is neither is an error.
  EXPECT_EQ(gw.Admin({"audit", "--since", "2999-01-01T00:00:00Z"}).out, "");
  EXPECT_EQ(gw.Admin({"audit", "--since", "yesterday"}).exit_code, 1);
}

TEST(GatewayAdmin, ApproversWithPasswordsNeverKeptOrShownInTheClear) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  const std::string password = "pw-4f1c9a0e-never-in-clear";
  auto add =
      gw.Admin({"approver", "add", "alice", "--group", "ops", "--group", "dba", "--password-stdin"}, password + "\n");
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // Groups are printed in sorted order, not in the order given: ops then dba comes out as dba,
  // ops.
  EXPECT_EQ(add.out, "Approver alice added.\n  Groups:  dba, ops\n");
  EXPECT_EQ(gw.Admin({"approver", "add", "alice", "--password-stdin"}, password + "\n").err,
            "add approver: approver alice already exists\n");
  // The password has 5 characters, half of the minimum.
  EXPECT_EQ(gw.Admin({"approver", "add", "bob", "--password-stdin"}, "short\n").err,
            "password too short: at least 10 characters\n");
  // A name in any case is one person.
  EXPECT_EQ(gw.Admin({"approver", "add", "ALICE", "--password-stdin"}, password + "\n").err,
            "add approver: approver alice already exists\n");
  // The new password contains the old one as its beginning, so the searches below for the old text
  // would find either of them.
  ASSERT_EQ(gw.Admin({"approver", "passwd", "alice", "--password-stdin"}, password + "-2\n").exit_code, 0);
  EXPECT_EQ(gw.Admin({"approver", "passwd", "carol", "--password-stdin"}, password + "\n").exit_code, 1);
  // The list is replaced and not extended: ops and dba are gone, as the approvers listing below
  // confirms.
  EXPECT_EQ(gw.Admin({"approver", "groups", "alice", "--group", "sec"}).out, "Groups of alice: sec\n");

  auto totp = gw.Admin({"approver", "totp", "alice"});
  ASSERT_EQ(totp.exit_code, 0) << totp.err;
  std::smatch m;
  // The secret is 32 Base32 characters at 5 bits each, which makes 160 bits. It is captured so
  // that it can be searched for later.
  ASSERT_TRUE(std::regex_search(totp.out, m, std::regex("otpauth://totp/zel-gateway:alice\\?secret=([A-Z2-7]{32})&")))
      << totp.out;
  const std::string secret = m[1];
  EXPECT_EQ(Mode(gw.StateDir() + "/totp.key"), 0600u);

  auto list = gw.Admin({"approvers"});
  EXPECT_EQ(list.out, "alice\n  Groups:         sec\n  Second factor:  TOTP\n");

  // Neither the password nor the secret anywhere a reader of the state or
  // the trail could find them.
  auto audit = gw.Admin({"audit", "--json"});
  for (const char* f : {"/gateway.db", "/gateway.db-wal"}) {
    auto bytes = ReadFile(gw.StateDir() + f);
    // SQLite usually deletes the write-ahead log when the last connection closes, so a missing
    // file is no failure. When it exists it is searched too, as recent writes may be only there.
    if (!bytes) continue;
    EXPECT_EQ(bytes->find(password), std::string::npos) << f;
    EXPECT_EQ(bytes->find(secret), std::string::npos) << f;
  }
  // The output of the totp command is not in this list, because showing the secret once is its
  // purpose.
  for (const std::string& text : {audit.out, list.out, add.out}) {
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_NE(audit.out.find("\"approver.totp_enrolled\""), std::string::npos);

  EXPECT_EQ(gw.Admin({"approver", "remove", "alice"}).exit_code, 0);
  EXPECT_EQ(gw.Admin({"approvers"}).out, "No approvers.\n");
  // Removing a name that is no longer there is an error, not a silent success.
  EXPECT_EQ(gw.Admin({"approver", "remove", "alice"}).exit_code, 1);
}

TEST(GatewayServe, AMalformedPolicyIsRefusedAtStartNamingTheFileAndLine) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  const std::string config = gw.StateDir() + "/config.toml";
  const std::string text = *ReadFile(config);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  std::ofstream(config, std::ios::app) << "\n[[policy]]\nname = \"prod\"\napprovals = 11\n";
  // Counted from the newlines already in the file: the appended text adds a blank line (+1), the
  // table header (+2), the name (+3) and approvals (+4). The policy index in the message starts at
  // 1.
  const std::string want = config + ":" + std::to_string(lines + 4) + ": policy[1].approvals must be between 1 and 10";
  EXPECT_FALSE(gw.Start());
  EXPECT_NE(gw.Error().find(want), std::string::npos) << gw.Error();
  // Admin commands read the same configuration, so they fail with the same file and line even
  // though no server is running.
  auto admin = gw.Admin({"requests"});
  EXPECT_EQ(admin.exit_code, 1);
  EXPECT_NE(admin.err.find(want), std::string::npos) << admin.err;
}

TEST(GatewayServe, AWebhookSecretOthersCanReadIsRefusedAtStartAndNeverShown) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  const std::string secret_file = gw.StateDir() + "/hook.secret";
  ASSERT_TRUE(WriteFile(secret_file, "never-shown-8d1e\n", 0644));
  // Sets the mode explicitly, because the umask can take bits away when a file is created and the
  // message below names exactly 0644.
  ASSERT_EQ(::chmod(secret_file.c_str(), 0644), 0);
  std::ofstream(gw.StateDir() + "/config.toml", std::ios::app)
      << "\n[[webhook]]\nurl = \"https://hooks.example.com/T0\"\nsecret_file = \"" << secret_file << "\"\n";
  EXPECT_FALSE(gw.Start());
  EXPECT_NE(gw.Error().find(secret_file + " is open to other users (mode 0644); chmod 600 it"), std::string::npos)
      << gw.Error();
  ASSERT_EQ(::chmod(secret_file.c_str(), 0600), 0);
  // Nothing but the mode has changed since the refused start, so the webhook section itself is
  // accepted.
  ASSERT_TRUE(gw.Start()) << gw.Error();
  EXPECT_EQ(gw.Log().find("never-shown-8d1e"), std::string::npos);
}

TEST(GatewayHelp, EveryCommandHasHelp) {
  // No state is passed, so help has to be answered before a state is looked for. Both single
  // commands and two-word ones are covered.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"serve", "--help"},
                                                                             {"device", "revoke", "--help"},
                                                                             {"audit", "--help"},
                                                                             {"approver", "totp", "--help"}}) {
    auto r = Gateway(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: zel-gateway"), std::string::npos) << r.out;
  }
  // ZEL_VERSION is a string literal that the compiler joins to its neighbours, so the program must
  // report the version this test was built with.
  EXPECT_EQ(Gateway({"--version"}).out, "zel-gateway " ZEL_VERSION "\n");
  // A missing command and an unknown one both count as errors, unlike an explicit request for
  // help.
  EXPECT_EQ(Gateway({}).exit_code, 1);
  EXPECT_EQ(Gateway({"frobnicate"}).exit_code, 1);
}

}  // namespace
}  // namespace zel::testing
