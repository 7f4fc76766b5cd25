// `zel enroll --force` killed (SIGKILL) in the middle of the key rotation.
// At every step the key store holds whole key files that ssh-keygen reads,
// and the next `zel connect` and `zel enroll` use the previous key or the
// new one exactly as the recovery rules say: the previous key while only
// the backup exists (it is put back), the new key once it has been written
// (the backup stays until a later rotation succeeds).

#include <signal.h>

#include <random>
#include <thread>

#include "faults/harness.h"

namespace zel::faults {
namespace {

constexpr const char* kRemoteInput = "echo remote-$((6*7))\nexit\n";

class Rotation : public FaultTest {
 protected:
  // The key files present, each as ssh-keygen reads it: "name=<key ID>" or
  // "name=UNREADABLE"; other entries by name alone.
  static std::vector<std::string> KeyStore(const Home& h) {
    std::vector<std::string> out;
    for (const auto& name : List(h.KeyDir())) {
      if (name == "sessions" || name == "known_gateways") continue;  // not part of the key store
      if (name != "device_key" && name != "device_key.bak") {
        out.push_back(name);
        continue;
      }
      auto id = KeyIDOfFile(h.KeyDir() + "/" + name);
      out.push_back(name + "=" + (id ? *id : "UNREADABLE"));
    }
    return out;
  }
};

TEST_F(Rotation, KilledAtEachStepThenConnectAndEnrollFindTheRightKey) {
  auto gw = NewGateway();
  ASSERT_TRUE(gw->ok()) << gw->error();
  // A registration that fails (nothing listens there) reaches the step
  // after the failed registration.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::Sshd::FreePort());

  struct Step {
    const char* name;
    bool new_key_written;     // the new key file exists at the pause
    bool new_key_registered;  // the Gateway knows the new key
  };
  const Step steps[] = {
      {"after-backup", false, false},
      {"after-create", true, false},
      {"after-register", true, true},
      {"after-delete", false, false},
  };
  std::vector<std::pair<std::string, std::function<void()>>> cases;
  for (const Step& s : steps) {
    cases.emplace_back(s.name, [&, s] {
      Home h = NewHome(s.name);
      const std::string old_id = Enroll(h, gw->URL());
      ASSERT_FALSE(old_id.empty());

      const bool fails = std::string(s.name) == "after-delete";
      auto p = StartZel(h, fails ? dead : gw->URL(), {"enroll", "--force"}, "", {{"ZEL_TEST_PAUSE_AT", s.name}},
                        ZEL_PAUSING_BINARY);
      ASSERT_TRUE(p->WaitStopped(20s)) << "never reached the pause: " << p->Describe();
      auto store = KeyStore(h);
      std::string new_id;
      if (s.new_key_written) {
        ASSERT_EQ(store.size(), 2u) << Joined(store);
        ASSERT_TRUE(store[0].starts_with("device_key=")) << Joined(store);
        new_id = store[0].substr(std::string("device_key=").size());
        EXPECT_NE(new_id, old_id);
        EXPECT_NE(new_id, "UNREADABLE");
        EXPECT_EQ(store[1], "device_key.bak=" + old_id);
      } else {
        EXPECT_EQ(Joined(store), "device_key.bak=" + old_id);
      }
      p->Signal(SIGKILL);
      ASSERT_TRUE(p->Wait(10s));
      EXPECT_EQ(p->TermSignal(), SIGKILL);

      // The key in use from now on, and what stays of the backup.
      const std::string in_use = s.new_key_written ? new_id : old_id;
      const std::string after_recovery =
          s.new_key_written ? "device_key=" + new_id + " device_key.bak=" + old_id : "device_key=" + old_id;

      auto c = RunZel(h, gw->URL(), {"connect", Target()}, kRemoteInput);
      EXPECT_TRUE(c->Ended()) << c->Describe();
      EXPECT_NE(c->Out().find("Device: " + in_use.substr(0, 16) + "... (software)\n"), std::string::npos)
          << c->Describe();
      if (s.new_key_written && !s.new_key_registered) {
        // Written but never registered: the Gateway refuses it.
        EXPECT_EQ(c->ExitCode(), 1) << c->Describe();
        EXPECT_EQ(c->Err(), "cert request rejected (Unauthorized): device not registered\n");
        EXPECT_FALSE(h.SshStarted());
      } else {
        EXPECT_EQ(c->ExitCode(), 0) << c->Describe();
        EXPECT_NE(c->Out().find("remote-42\n"), std::string::npos) << c->Out();
      }
      EXPECT_EQ(Joined(KeyStore(h)), after_recovery);
      EXPECT_EQ(Joined(List(h.tmp)), "");

      // enroll takes the already-enrolled path with the same key (and
      // registers it again, so an unregistered new key becomes usable).
      auto e = RunZel(h, gw->URL(), {"enroll"});
      EXPECT_EQ(e->ExitCode(), 0) << e->Describe();
      EXPECT_TRUE(e->Out().starts_with("Device already enrolled.\n  Device ID: " + in_use + "\n")) << e->Out();
      EXPECT_EQ(Joined(KeyStore(h)), after_recovery);
      if (s.new_key_written && !s.new_key_registered) {
        auto again = RunZel(h, gw->URL(), {"connect", Target()}, kRemoteInput);
        EXPECT_EQ(again->ExitCode(), 0) << again->Describe();
      }

      // A rotation that runs through drops whatever backup was left.
      auto r = RunZel(h, gw->URL(), {"enroll", "--force"});
      EXPECT_EQ(r->ExitCode(), 0) << r->Describe();
      auto final_store = KeyStore(h);
      ASSERT_EQ(final_store.size(), 1u) << Joined(final_store);
      EXPECT_TRUE(final_store[0].starts_with("device_key=")) << final_store[0];
      EXPECT_NE(final_store[0], "device_key=UNREADABLE");
      EXPECT_NE(final_store[0], "device_key=" + in_use);
    });
  }
  RunParallel(cases);
}

// The pause points exist in the test build only: the shipped program runs a
// rotation through whatever ZEL_TEST_PAUSE_AT says.
TEST_F(Rotation, TheShippedProgramHasNoPausePoints) {
  auto gw = NewGateway();
  ASSERT_TRUE(gw->ok()) << gw->error();
  Home h = NewHome("shipped");
  const std::string old_id = Enroll(h, gw->URL());
  ASSERT_FALSE(old_id.empty());
  for (const char* step : {"after-backup", "after-create", "after-register"}) {
    SCOPED_TRACE(step);
    auto p = StartZel(h, gw->URL(), {"enroll", "--force"}, "", {{"ZEL_TEST_PAUSE_AT", step}});
    ASSERT_TRUE(p->Wait(30s)) << "stopped or hung: " << p->Describe();
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    auto store = KeyStore(h);
    ASSERT_EQ(store.size(), 1u) << Joined(store);
    EXPECT_NE(store[0], "device_key=" + old_id);
  }
}

// Killed at any moment, not only at the marked steps: whatever instant the
// kill lands on, the key store is in one of its four states with every file
// whole, the machine keeps a key, and the next enroll uses the key file's key.
TEST_F(Rotation, KilledAtRandomMomentsNeverLeavesABrokenKeyStore) {
  auto gw = NewGateway();
  ASSERT_TRUE(gw->ok()) << gw->error();
  Home h = NewHome("random");
  ASSERT_FALSE(Enroll(h, gw->URL()).empty());

  // How long a whole rotation takes here, to spread the kills over it.
  auto full = RunZel(h, gw->URL(), {"enroll", "--force"});
  ASSERT_EQ(full->ExitCode(), 0) << full->Describe();
  const auto span = std::chrono::microseconds(static_cast<long>(full->Seconds() * 1.2e6));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> when(0, span.count());
  std::map<std::string, int> seen;
  for (int i = 0; i < 24; ++i) {
    const long at = when(rng);
    SCOPED_TRACE("killed after " + std::to_string(at) + " us");
    auto p = StartZel(h, gw->URL(), {"enroll", "--force"});
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->Wait(10s));

    auto store = KeyStore(h);
    std::string shape;
    for (const auto& entry : store) {
      EXPECT_TRUE(entry.starts_with("device_key=") || entry.starts_with("device_key.bak="))
          << "unexpected entry in the key directory: " << entry;
      EXPECT_EQ(entry.find("UNREADABLE"), std::string::npos) << entry;
      shape += (shape.empty() ? "" : "+") + entry.substr(0, entry.find('='));
    }
    ASSERT_FALSE(store.empty()) << "the machine lost its key";
    ++seen[shape];

    // The next enroll recovers first and shows the key it then has.
    auto e = RunZel(h, gw->URL(), {"enroll"});
    ASSERT_EQ(e->ExitCode(), 0) << e->Describe();
    auto id = KeyIDOfFile(h.KeyPath());
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(e->Out().starts_with("Device already enrolled.\n  Device ID: " + *id + "\n")) << e->Out();
  }
  std::string summary;
  for (const auto& [shape, n] : seen) summary += shape + ": " + std::to_string(n) + "  ";
  std::printf("key store after the kills: %s\n", summary.c_str());
}

}  // namespace
}  // namespace zel::faults
