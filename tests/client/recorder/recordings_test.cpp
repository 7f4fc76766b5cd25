/*
 * Checks playback and listing of recorded sessions. The cast files are written as text into a
 * temporary home, the good ones sharing one header. Playback gets its waiting and its output as
 * two callables, so the tests put FakeWait in place of the clock and compare the exact waits asked
 * for, while no real time passes. Listing and lookup work on a sessions directory that holds good,
 * damaged and foreign entries.
 */
#include "client/recorder/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cast/reader.h"
#include "client/recorder/player.h"
#include "client/recorder/recorder.h"
#include "support/temp_home.h"

namespace zel::recorder {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const char* kHeader =
    R"({"env":{"SHELL":"/bin/sh","TERM":"xterm"},"height":40,"meta":{"session_id":"req_1","user":"alice",)"
    R"("host":"db1","device_id":"d","gateway_url":"g","request_id":"req_1","started_at":"2026-12-14T11:03:33Z"},)"
    R"("timestamp":1765710213,"title":"zel alice@db1","version":2,"width":120})"
    "\n";

class CastTest : public zel::testing::TempHomeTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Home() + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// A wait that takes no time: it records what it was asked and answers from a script.
struct FakeWait {
  std::vector<nanoseconds> asked;
  std::vector<std::pair<PlayKey, nanoseconds>> script;  // used up front to back; then: the whole time passed
  PlayKey operator()(nanoseconds d, nanoseconds* waited) {
    asked.push_back(d);
    if (!script.empty()) {
      // Copied out, not referenced, because the erase below ends the element's life.
      auto [key, took] = script.front();
      script.erase(script.begin());
      *waited = took;
      return key;
    }
    *waited = d;
    return PlayKey::kNone;
  }
};

TEST_F(CastTest, PlaysWithScaledAndCutPausesAndHonoursPauseAndQuit) {
  std::string body = kHeader;
  // Only output events are waited for: the input at 1.5 s does not split the 10 s between a and b.
  body += "[1,\"o\",\"a\"]\n[1.5,\"i\",\"x\"]\n[11,\"o\",\"b\"]\n[11.5,\"o\",\"c\"]\n";
  const std::string path = Write("p.cast", body);

  // The idle limit is in recorded time and cuts a pause before the speed divides it: 10 s is cut
  // to 2 s, and at speed 2 becomes 1 s. Zero means no limit.
  struct Case {
    double speed;
    nanoseconds idle;
    std::vector<nanoseconds> want;
  } cases[] = {
      {1, nanoseconds(0), {milliseconds(1000), milliseconds(10000), milliseconds(500)}},
      {2, nanoseconds(0), {milliseconds(500), milliseconds(5000), milliseconds(250)}},
      {2, milliseconds(2000), {milliseconds(500), milliseconds(1000), milliseconds(250)}},
  };
  for (const auto& c : cases) {
    auto reader = cast::Reader::Open(path);
    ASSERT_TRUE(reader);
    FakeWait wait;
    std::string out;
    // std::ref makes the player call this very object, so its list of waits can be read
    // afterwards.
    PlayIO io{std::ref(wait), [&](std::string_view d) { out += d; }};
    EXPECT_TRUE(playCast(*reader, {c.speed, c.idle}, io));
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(wait.asked, c.want) << "speed " << c.speed;
  }

  // Space after 0.25 s of the first pause, space again: 0.75 s are left.
  // Then q during the second pause: nothing more is written.
  auto reader = cast::Reader::Open(path);
  ASSERT_TRUE(reader);
  FakeWait wait;
  wait.script = {{PlayKey::kPause, milliseconds(250)},
                 {PlayKey::kPause, milliseconds(9000)},
                 {PlayKey::kNone, milliseconds(750)},
                 {PlayKey::kQuit, milliseconds(1)}};
  std::string out;
  EXPECT_FALSE(playCast(*reader, {}, PlayIO{std::ref(wait), [&](std::string_view d) { out += d; }}));
  EXPECT_EQ(out, "a");
  // A paused player waits without limit, and the 9 s it stays paused do not count: 1000 - 250
  // leaves 750 ms.
  EXPECT_EQ(wait.asked,
            (std::vector<nanoseconds>{milliseconds(1000), nanoseconds::max(), milliseconds(750), milliseconds(10000)}));

  reader = cast::Reader::Open(path);
  ASSERT_TRUE(reader);
  out.clear();
  catCast(*reader, [&](std::string_view d) { out += d; });
  EXPECT_EQ(out, "abc");
}

TEST_F(CastTest, ListsRecordingsNewestFirstAndFindsThemByID) {
  const std::string dir = sessionsDir().value();
  EXPECT_TRUE(listRecordings(dir).value().empty()) << "a missing directory is an empty list";
  ASSERT_EQ(::mkdir((Home() + "/.zel").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string older = kHeader;
  older += "[0.1,\"o\",\"x\"]\n[65.5,\"o\",\"y\"]\n";
  Write(".zel/sessions/req_1.cast", older);
  std::string newer = kHeader;
  // Only started_at changes here. session_id stays req_1, so the id req_2 expected below must come
  // from the file name.
  newer.replace(newer.find("2026-12-14"), 10, "2026-12-15");
  Write(".zel/sessions/req_2.cast", newer);
  Write(".zel/sessions/broken.cast", "garbage\n");
  Write(".zel/sessions/notes.txt", "not a recording\n");
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/link.cast").c_str()), 0);

  auto list = listRecordings(dir);
  ASSERT_TRUE(list) << list.error().Text();
  // The text file and the symbolic link are left out; the damaged recording stays in the list,
  // marked.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "broken") << "its file time is now";
  EXPECT_TRUE((*list)[0].damaged);
  EXPECT_EQ((*list)[1].id, "req_2");
  EXPECT_EQ((*list)[2].id, "req_1");
  EXPECT_EQ((*list)[2].user, "alice");
  EXPECT_EQ((*list)[2].host, "db1");
  // The duration is the time of the last event.
  EXPECT_DOUBLE_EQ((*list)[2].duration, 65.5);
  EXPECT_EQ((*list)[2].size, static_cast<std::int64_t>(older.size()));
  EXPECT_EQ(FormatRFC3339((*list)[2].started), "2026-12-14T11:03:33Z");

  // An id, a file name and a full path all lead to the file.
  EXPECT_EQ(findRecording("req_1").value(), dir + "/req_1.cast");
  EXPECT_EQ(findRecording("req_1.cast").value(), dir + "/req_1.cast");
  EXPECT_EQ(findRecording(dir + "/req_2.cast").value(), dir + "/req_2.cast");
  auto none = findRecording("req_9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no recording \"req_9\" in " + dir + " (zel sessions lists them)");
}

}  // namespace
}  // namespace zel::recorder
