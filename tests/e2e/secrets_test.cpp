// Where the keys go: after zel enroll and two connections (passthrough and
// recorded on a terminal), no private-key material of the device key or of
// either ephemeral key appears in anything zel showed or wrote (standard
// output and error, the terminal, the cast file) or sent to the Gateway; the
// files that hold keys and recordings have their owner-only modes; and each
// connection used a fresh key of its own.

#include <sys/stat.h>

#include <algorithm>

#include "base/encoding.h"
#include "e2e/world.h"
#include "protocol/openssh_key.h"

namespace zel::e2e {
namespace {

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return Sprintf("%o", st.st_mode & 07777);
}

// Every form in which a private key could leak: its PEM armour and body
// lines, and the seed and whole key as hex, base64 and raw bytes.
std::vector<std::string> SecretForms(const std::string& pem) {
  std::vector<std::string> forms = {"PRIVATE KEY"};
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= 16 && line.find("-----") == std::string::npos) forms.push_back(line);
  }
  auto key = protocol::parsePrivateKey(pem);
  EXPECT_TRUE(key.has_value() && key->kind.empty()) << "not an Ed25519 key:\n" << pem;
  if (key && key->kind.empty()) {
    std::span<const std::uint8_t> whole(key->ed25519);
    auto seed = whole.first(32);
    forms.push_back(HexEncode(seed));
    forms.push_back(HexEncode(whole));
    forms.push_back(Base64Encode(seed));
    forms.push_back(Base64Encode(whole));
    forms.emplace_back(AsText(seed));
  }
  return forms;
}

std::string SeedHex(const std::string& pem) {
  auto key = protocol::parsePrivateKey(pem);
  if (!key || !key->kind.empty()) return "";
  return HexEncode(std::span<const std::uint8_t>(key->ed25519).first(32));
}

class Secrets : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    capture_ = test_dir_->Path() + "/capture";
    std::filesystem::create_directories(capture_ + "/bin");
    // An ssh in front of the harness's: it keeps a copy of the key file,
    // the certificate and the modes of the directory and both files, then
    // runs the harness's ssh with the same arguments.
    const std::string shim =
        "#!/bin/sh\n"
        "key=''; prev=''\n"
        "for a in \"$@\"; do [ \"$prev\" = -i ] && key=\"$a\"; prev=\"$a\"; done\n"
        "d=" +
        Quoted(capture_) +
        "/run-$$; mkdir \"$d\"\n"
        "cp \"$key\" \"$d/key\"; cp \"$key-cert.pub\" \"$d/cert\"\n"
        "stat -c %a \"$(dirname \"$key\")\" \"$key\" \"$key-cert.pub\" > \"$d/modes\"\n"
        "exec " +
        Quoted(sshd_->ShimDir() + "/ssh") + " \"$@\"\n";
    std::ofstream(capture_ + "/bin/ssh") << shim;
    std::filesystem::permissions(capture_ + "/bin/ssh", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::optional<std::string>> CaptureEnv() const {
    auto env = Env();
    env["PATH"] = capture_ + "/bin:" + *env["PATH"];
    return env;
  }

  // The key files the shim kept, one per ssh run, oldest first.
  std::vector<std::string> Runs() const {
    auto runs = ListDir(capture_, "run-");
    std::sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    return runs;
  }

  std::string capture_;
};

TEST_F(Secrets, NoPrivateKeyMaterialInAnyOutputAndKeyFilesArePrivate) {
  std::vector<std::pair<std::string, std::string>> seen;  // what, text

  // Enrolment.
  auto enroll = Zel({"enroll"});
  ASSERT_EQ(enroll.exit_code, 0) << enroll.out << enroll.err;
  seen.emplace_back("enroll stdout", enroll.out);
  seen.emplace_back("enroll stderr", enroll.err);
  EXPECT_EQ(ModeOf(home_ + "/.zel"), "700");
  EXPECT_EQ(ModeOf(home_ + "/.zel/device_key"), "600");

  // A passthrough connection (standard input is a file).
  {
    std::ofstream(test_dir_->Path() + "/stdin") << "echo passthrough-done\nexit\n";
    testing::RunOptions opts;
    opts.env = CaptureEnv();
    opts.env["ZEL_E2E_STDIN"] = test_dir_->Path() + "/stdin";
    auto r = testing::RunProgram(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEL_E2E_STDIN\"", ZEL_BINARY, "connect", Target()}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("passthrough-done"), std::string::npos) << r.out;
    seen.emplace_back("passthrough stdout", r.out);
    seen.emplace_back("passthrough stderr", r.err);
  }

  // A recorded connection on a terminal (a tmux pane).
  {
    const std::string sock = test_dir_->Path() + "/tmux.sock";
    auto tmux = [&](std::vector<std::string> args, std::string* out = nullptr) {
      std::vector<std::string> argv = {"tmux", "-S", sock, "-f", "/dev/null"};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::RunQuiet(argv, out);
    };
    auto screen = [&] {
      std::string out;
      tmux({"capture-pane", "-p", "-J", "-S", "-1000", "-t", "sec"}, &out);
      return out;
    };
    const std::string status = test_dir_->Path() + "/recorded.status";
    std::string cmd = "env";
    for (const auto& [k, v] : CaptureEnv()) {
      if (v) cmd += " " + k + "=" + Quoted(*v);
    }
    cmd += " " + Quoted(ZEL_BINARY) + " connect " + Quoted(Target()) + "; echo $? > " + Quoted(status);
    const size_t sessions = Count(sshd_->Log(), "Starting session: shell on pts");
    ASSERT_TRUE(tmux({"new-session", "-d", "-s", "sec", "-x", "100", "-y", "30", cmd, ";", "set-option", "-t", "sec",
                      "remain-on-exit", "on"}));
    ASSERT_TRUE(WaitFor([&] { return Count(sshd_->Log(), "Starting session: shell on pts") > sessions; })) << screen();
    ASSERT_TRUE(tmux({"send-keys", "-t", "sec", "-l", "echo recorded-$((2*3)); exit"}));
    ASSERT_TRUE(tmux({"send-keys", "-t", "sec", "Enter"}));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(status).empty(); })) << screen();
    EXPECT_EQ(ReadText(status), "0\n") << screen();
    seen.emplace_back("recorded terminal", screen());
    tmux({"kill-server"});
  }

  auto casts = CastFiles();
  ASSERT_EQ(casts.size(), 1u);
  const std::string cast = ReadText(casts[0]);
  EXPECT_NE(cast.find("recorded-6"), std::string::npos) << cast;
  seen.emplace_back("cast file", cast);
  EXPECT_EQ(ModeOf(home_ + "/.zel/sessions"), "700");
  EXPECT_EQ(ModeOf(casts[0]), "600");

  auto log = gw_->RequestLog();
  ASSERT_TRUE(log.has_value());
  for (const auto& req : *log) seen.emplace_back("request to " + req.path, req.body);

  // While ssh ran: key directory 0700, key file 0600, certificate 0644.
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& run : runs) {
    EXPECT_EQ(ReadText(run + "/modes"), "700\n600\n644\n") << run;
    keys.push_back(ReadText(run + "/key"));
  }
  EXPECT_TRUE(ZelTempDirs().empty());

  const std::string device_key = ReadText(home_ + "/.zel/device_key");
  EXPECT_NE(keys[0], keys[1]) << "two connections, one ephemeral key";
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"device key", device_key}, {"first ephemeral key", keys[0]}, {"second ephemeral key", keys[1]}};
  for (const auto& [name, pem] : secrets) {
    auto forms = SecretForms(pem);
    for (const auto& [what, text] : seen) {
      for (const auto& form : forms) {
        EXPECT_EQ(text.find(form), std::string::npos) << name << " material in the " << what << ": " << form;
      }
    }
  }
  // The ephemeral keys are keys of their own, not the device key.
  for (const auto& k : keys) EXPECT_NE(SeedHex(k), SeedHex(device_key));
}

}  // namespace
}  // namespace zel::e2e
