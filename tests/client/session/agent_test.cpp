// The one-key agent: its answers to the agent protocol, read back by the
// system's ssh-add and by hand, and the socket's life (who may use it, when
// it goes).

#include "client/session/agent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "protocol/ssh_wire.h"
#include "support/sshd.h"

namespace zel::session {
namespace {

struct Key {
  crypto::Ed25519KeyPair pair;
  Bytes cert;  // stands in for a certificate blob: the agent only lists and matches it
};

Key MakeKey() {
  Key k;
  auto pair = crypto::GenerateEd25519();
  EXPECT_TRUE(pair.has_value());
  k.pair.public_key = pair->public_key;
  k.pair.private_key = pair->private_key;
  k.cert = {0, 0, 0, 4, 'c', 'e', 'r', 't', 1, 2, 3};
  return k;
}

Bytes SignRequest(const Bytes& blob, std::string_view data) {
  Bytes m{13};
  protocol::SSHWriter(m).String(blob).String(data).U32(0);
  return m;
}

// The answer's type byte and the rest, after checking its length prefix.
std::pair<int, Bytes> Unframe(const Bytes& answer) {
  protocol::SSHReader r(answer);
  std::uint32_t len = 0;
  EXPECT_TRUE(r.U32(len));
  EXPECT_EQ(len, answer.size() - 4);
  if (answer.size() < 5) return {-1, {}};
  return {answer[4], Bytes(answer.begin() + 5, answer.end())};
}

TEST(AgentAnswer, ListsTheCertificateAndSignsOnlyForIt) {
  Key k = MakeKey();
  bool signed_one = false;

  auto [type, body] = Unframe(agentAnswer(Bytes{11}, k.pair.private_key, k.cert, &signed_one));
  EXPECT_EQ(type, 12);
  protocol::SSHReader list(body);
  std::uint32_t n = 0;
  std::span<const std::uint8_t> blob;
  std::string_view comment;
  ASSERT_TRUE(list.U32(n) && list.String(blob) && list.String(comment));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Bytes(blob.begin(), blob.end()), k.cert);
  EXPECT_FALSE(signed_one);

  std::tie(type, body) =
      Unframe(agentAnswer(SignRequest(k.cert, "session data"), k.pair.private_key, k.cert, &signed_one));
  ASSERT_EQ(type, 14);
  EXPECT_TRUE(signed_one);
  protocol::SSHReader outer(body);
  std::span<const std::uint8_t> sig_blob, sig;
  std::string_view alg;
  ASSERT_TRUE(outer.String(sig_blob));
  protocol::SSHReader inner(sig_blob);
  ASSERT_TRUE(inner.String(alg) && inner.String(sig));
  EXPECT_EQ(alg, "ssh-ed25519");
  const std::string_view data = "session data";
  EXPECT_TRUE(
      crypto::Ed25519Verify(k.pair.public_key, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, sig));

  // Everything else is refused, and nothing is signed for it.
  Bytes other_key = k.cert;
  other_key.back() ^= 1;
  Bytes truncated = SignRequest(k.cert, "x");
  truncated.resize(truncated.size() - 2);
  const Bytes refused[] = {SignRequest(other_key, "x"), truncated, Bytes{17}, Bytes{27, 0, 0, 0, 1, 'e'}, Bytes{}};
  for (const Bytes& m : refused) {
    signed_one = false;
    EXPECT_EQ(Unframe(agentAnswer(m, k.pair.private_key, k.cert, &signed_one)).first, 5);
    EXPECT_FALSE(signed_one);
  }
}

class AgentSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("agent-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    path_ = dir_->Path() + "/sock";
  }

  UniqueFd Connect() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
  }

  // One message and its answer; empty when the agent closed instead.
  static Bytes Exchange(int fd, const Bytes& message) {
    Bytes framed;
    protocol::SSHWriter(framed).U32(static_cast<std::uint32_t>(message.size())).Raw(message);
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return {};
    Bytes out(4096);
    ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  bool Exists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0;
  }

  std::optional<TempDir> dir_;
  std::string path_;
};

TEST_F(AgentSocket, ServesItsPeerOnceAndThenGoes) {
  Key k = MakeKey();
  // A socket a killed run left behind is taken over.
  {
    auto stale = Connect();  // nothing there yet
    EXPECT_LT(stale.Get(), 0);
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto agent = OneKeyAgent::Start(path_, ::getpid(), k.pair.private_key, k.cert);
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process of the same user is not served: the key is for one ssh.
  pid_t child = ::fork();
  if (child == 0) {
    UniqueFd fd = Connect();
    Bytes answer = fd.Get() >= 0 ? Exchange(fd.Get(), Bytes{11}) : Bytes{};
    ::_exit(answer.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process was served";

  {
    UniqueFd fd = Connect();
    ASSERT_GE(fd.Get(), 0);
    EXPECT_EQ(Unframe(Exchange(fd.Get(), Bytes{11})).first, 12);
    EXPECT_EQ(Unframe(Exchange(fd.Get(), SignRequest(k.cert, "data"))).first, 14);
    EXPECT_FALSE(Readable((*agent)->DoneFd(), 100)) << "done before its peer let go";
  }
  // Its peer let go after a signature: the socket is gone, the agent done.
  EXPECT_TRUE(Readable((*agent)->DoneFd(), 5000));
  EXPECT_FALSE(Exists());
  EXPECT_LT(Connect().Get(), 0);
}

TEST_F(AgentSocket, GoesAfterItsLimitOrWhenDropped) {
  Key k = MakeKey();
  {
    auto agent =
        OneKeyAgent::Start(path_, ::getpid(), k.pair.private_key, k.cert, nullptr, std::chrono::milliseconds(50));
    ASSERT_TRUE(agent.has_value());
    EXPECT_TRUE(Readable((*agent)->DoneFd(), 5000));
    EXPECT_FALSE(Exists());
  }
  {
    auto agent = OneKeyAgent::Start(path_, ::getpid(), k.pair.private_key, k.cert);
    ASSERT_TRUE(agent.has_value());
    UniqueFd idle = Connect();  // a connection that never ends does not hold it up
    ASSERT_GE(idle.Get(), 0);
    agent->reset();
    EXPECT_FALSE(Exists());
  }
  // Only a socket is replaced; a path that is too long is refused.
  ASSERT_TRUE(WriteFile(path_, "mine", 0600).has_value());
  EXPECT_FALSE(OneKeyAgent::Start(path_, ::getpid(), k.pair.private_key, k.cert).has_value());
  EXPECT_EQ(ReadFile(path_).value_or(""), "mine");
  EXPECT_FALSE(OneKeyAgent::Start(dir_->Path() + "/" + std::string(120, 'a'), ::getpid(), k.pair.private_key, k.cert)
                   .has_value());
}

// The system's ssh-add reads the list as ssh itself will: the certificate,
// as a certificate line.
TEST_F(AgentSocket, TheSystemClientListsTheCertificate) {
  if (!testing::RunQuiet({"sh", "-c", "command -v ssh-add && command -v ssh-keygen"})) GTEST_SKIP() << "no ssh-add";
  const std::string ca = dir_->Path() + "/ca";
  const std::string user = dir_->Path() + "/user";
  ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca}));
  ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user}));
  ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-s", ca, "-I", "agent-test", "-n", "alice", user + ".pub"}));
  std::string line = ReadFile(user + "-cert.pub").value_or("");
  auto b64 = line.substr(line.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  auto cert = Base64Decode(b64);
  ASSERT_TRUE(cert.has_value());
  Key k = MakeKey();  // the key does not matter for the list

  // ssh-add is started first, held until the agent knows its process.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(out[0]);
    char c;
    (void)!::read(go[0], &c, 1);
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv("SSH_AUTH_SOCK", path_.c_str(), 1);
    ::execlp("ssh-add", "ssh-add", "-L", nullptr);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(out[1]);
  auto agent = OneKeyAgent::Start(path_, child, k.pair.private_key, *cert);
  ASSERT_TRUE(agent.has_value());
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  std::string listed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(listed.substr(0, listed.find(' ')), "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_NE(listed.find(b64), std::string::npos);
}

}  // namespace
}  // namespace zel::session
