/*
 * Checks the recorder that writes a terminal session as one JSON header line followed by one line
 * per event, and the tee that feeds it. Tests run in a temporary home, drive the real recorder,
 * then read the file back with Lines and take events apart with ParseEvent. They cover the exact
 * bytes written, file names and permissions, names that are already taken, missing homes, failed
 * writes and several threads at once. The file is often read while its recorder is still open, so
 * a line must have reached it when the write call returns.
 */
#include "client/recorder/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "client/recorder/tee.h"
#include "json/writer.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace zel::recorder {
namespace {

using testing::ScopedEnv;

// A file that can't be read marks the test failed and yields an empty list, so callers check the
// number of lines before they index into it.
std::vector<std::string> Lines(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text) << (text ? "" : text.error().Text());
  std::vector<std::string> lines;
  if (!text) return lines;
  EXPECT_TRUE(text->empty() || text->back() == '\n') << "last line must end in a newline";
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

struct Event {
  double offset;
  std::string offset_text;
  std::string stream;
  std::string data;  // the JSON text of the data string, quotes included
};

// Splits an event line [offset,"stream","data"] written by the recorder.
std::optional<Event> ParseEvent(const std::string& line) {
  // In [0.5,"o","hi"] the first comma is at 4, so the number is characters 1 to 3, the stream
  // letter is at 6 and the data starts at 9. Only the first comma is searched for, so commas
  // inside the data do no harm.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  size_t comma = line.find(',');
  if (comma == std::string::npos || line.compare(comma, 2, ",\"") != 0) return std::nullopt;
  std::string num = line.substr(1, comma - 1);
  // strtod would also take nan, inf and hexadecimal, none of which is a JSON number, so the
  // characters are limited first.
  if (num.empty() || num.find_first_not_of("-+.0123456789e") != std::string::npos) return std::nullopt;
  // The length check comes first because the subtraction below is unsigned: on a shorter line it
  // would wrap round to a huge count.
  if (line.size() < comma + 6 || line.compare(comma + 3, 2, "\",") != 0) return std::nullopt;
  std::string data = line.substr(comma + 5, line.size() - comma - 6);
  if (data.size() < 2 || data.front() != '"' || data.back() != '"') return std::nullopt;
  return Event{std::strtod(num.c_str(), nullptr), num, line.substr(comma + 2, 1), data};
}

SessionMeta Meta(std::string id = "req-123") {
  return SessionMeta{id, "alice", "db1", "d1d2", "https://gw.example", id, "2026-12-14T11:03:33Z"};
}

class RecorderTest : public testing::TempHomeTest {
 protected:
  std::string SessionsDir() const { return Home() + "/.zel/sessions"; }
};

TEST_F(RecorderTest, HeaderHasKeysInOrderDefaultsAndMeta) {
  ScopedEnv term("TERM", "xterm-256color");
  SessionMeta m = Meta();
  m.Host = "db<1>&\"x\"";  // escaped like every other string
  // The clock is read on both sides of the call, so the header's timestamp can be checked as a
  // range without fixing the time.
  std::time_t before = std::time(nullptr);
  auto rec = NewRecorder(0, -1, m);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)->Path(), SessionsDir() + "/req-123.cast");

  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 1u);
  std::regex ts(R"("timestamp":([0-9]+),)");
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(lines[0], sm, ts)) << lines[0];
  long long stamp = std::stoll(sm[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The timestamp found above is spliced in, so the whole line can be compared byte for byte, key
  // order included.
  std::string want = R"({"env":{"SHELL":"/bin/sh","TERM":"xterm-256color"},"height":24,)"
                     R"("meta":{"session_id":"req-123","user":"alice","host":"db\u003c1\u003e\u0026\"x\"",)"
                     R"("device_id":"d1d2","gateway_url":"https://gw.example","request_id":"req-123",)"
                     R"("started_at":"2026-12-14T11:03:33Z"},"timestamp":)" +
                     sm[1].str() + R"(,"title":"zel alice@db\u003c1\u003e\u0026\"x\"","version":2,"width":80})";
  EXPECT_EQ(lines[0], want);
}

TEST_F(RecorderTest, HeaderTakesGivenSizeAndEmptyTermWhenUnset) {
  ScopedEnv term("TERM", nullptr);
  // The variable is set to another shell to show that SHELL in the header is the fixed /bin/sh and
  // not taken from the environment.
  ScopedEnv shell("SHELL", "/usr/bin/zsh");
  auto rec = NewRecorder(132, 43, SessionMeta{});
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)->Path(), SessionsDir() + "/.cast");
  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"env":{"SHELL":"/bin/sh","TERM":""},"height":43,)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"title":"zel @","version":2,"width":132})")) << lines[0];
  EXPECT_NE(lines[0].find(R"("meta":{"session_id":"","user":"","host":"","device_id":"",)"
                          R"("gateway_url":"","request_id":"","started_at":""})"),
            std::string::npos);
}

TEST_F(RecorderTest, EventsCarryOffsetStreamAndEscapedData) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  Recorder& r = **rec;
  ASSERT_TRUE(r.writeEvent("o", "hi \x1b[1m\"bold\"\\ <b>&</b>\r\n\t\b\f\x7f/"));
  ASSERT_TRUE(r.writeEvent("i", "\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80"));
  ASSERT_TRUE(r.writeResize(100, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "nul".
  ASSERT_TRUE(r.writeEvent("o", std::string("nul\0end", 7)));

  auto lines = Lines(r.Path());
  ASSERT_EQ(lines.size(), 5u);
  std::vector<Event> ev;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto e = ParseEvent(lines[i]);
    ASSERT_TRUE(e) << lines[i];
    ev.push_back(*e);
  }
  EXPECT_EQ(ev[0].stream, "o");
  // Slash and DEL go through unescaped. DEL stands in a separate ordinary literal, since a raw
  // literal does not interpret \x7f.
  EXPECT_EQ(ev[0].data, R"("hi \u001b[1m\"bold\"\\ \u003cb\u003e\u0026\u003c/b\u003e\r\n\t\b\f)"
                        "\x7f/\"");
  EXPECT_EQ(ev[1].stream, "i");
  EXPECT_EQ(ev[1].data, "\"\\u2028\\u2029 caf\xc3\xa9 \xf0\x9f\x98\x80\"");
  EXPECT_EQ(ev[2].stream, "r");
  EXPECT_EQ(ev[2].data, "\"100x30\"");
  EXPECT_EQ(ev[3].data, R"("nul\u0000end")");
  // Offsets count from just after the header, never go back, and are
  // written in the shortest form that reads back the same.
  EXPECT_GE(ev[0].offset, 0);
  EXPECT_LT(ev[0].offset, 1.0);
  // The sleep between these two events lasts at least 20 ms; the bound allows 1 ms less, for
  // rounding in the clock and the written number.
  EXPECT_GE(ev[3].offset - ev[2].offset, 0.019);
  for (size_t i = 0; i < ev.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(ev[i - 1].offset, ev[i].offset);
    }
    std::string canonical;
    json::AppendNumber(canonical, ev[i].offset);
    EXPECT_EQ(ev[i].offset_text, canonical);
  }
}

TEST_F(RecorderTest, InvalidUTF8BecomesReplacementCharacterAcrossChunks) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  // The euro sign E2 82 AC split after its second byte, then a stray byte.
  ASSERT_TRUE((*rec)->writeEvent("o", "a\xe2\x82"));
  // No bytes are carried over between calls: E2 82 became two replacement characters in the first
  // event, and AC alone becomes another one here. The literal is split because \xacb would be read
  // as one escape.
  ASSERT_TRUE((*rec)->writeEvent("o",
                                 "\xac"
                                 "b\xff"));
  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 3u);
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(ParseEvent(lines[1])->data, "\"a" + fffd + fffd + "\"");
  EXPECT_EQ(ParseEvent(lines[2])->data, "\"" + fffd + "b" + fffd + "\"");
}

TEST_F(RecorderTest, DirectoriesAndFileAreOwnerOnly) {
  // With the mask at 0 the modes seen are exactly those that were asked for; a usual mask could
  // hide a request that is too wide.
  mode_t old = ::umask(0);
  auto rec = NewRecorder(80, 24, Meta());
  ::umask(old);
  ASSERT_TRUE(rec);
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/.zel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(SessionsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((*rec)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RecorderTest, CloseTwiceAndEventsAfterCloseAreQuietNoOps) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->writeEvent("o", "before"));
  EXPECT_TRUE((*rec)->Close());
  EXPECT_TRUE((*rec)->Close());
  EXPECT_TRUE((*rec)->writeEvent("i", "after"));
  EXPECT_TRUE((*rec)->writeResize(1, 2));
  EXPECT_EQ(Lines((*rec)->Path()).size(), 2u);
}

// A Gateway that reuses a request ID gets a new file beside the earlier
// recording, which stays as it was.
TEST_F(RecorderTest, ExistingRecordingIsKeptAndTheNewOneGoesBesideIt) {
  const std::string first = SessionsDir() + "/req-123.cast";
  {
    auto rec = NewRecorder(80, 24, Meta());
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)->Path(), first);
    EXPECT_EQ((*rec)->Kept(), "");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*rec)->writeEvent("o", "old old old"));
  }
  const std::string before = ReadFile(first).value_or("");
  for (const char* name : {"/req-123.1.cast", "/req-123.2.cast"}) {
    auto rec = NewRecorder(80, 24, Meta());
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ((*rec)->Path(), SessionsDir() + name);
    // Kept names the file at the plain name both times, not the .1 file that the second round also
    // finds taken.
    EXPECT_EQ((*rec)->Kept(), first);
    EXPECT_EQ(Lines((*rec)->Path()).size(), 1u);
  }
  EXPECT_EQ(ReadFile(first).value_or(""), before);
}

// Whatever stands at the name (a link to another file, a dangling link, a
// link to a directory) is neither followed nor changed, even with umask 0.
TEST_F(RecorderTest, PlantedLinksAreNeverFollowed) {
  const std::string victim = Home() + "/victim";
  ASSERT_TRUE(WriteFile(victim, "precious\n", 0644));
  ASSERT_TRUE(MakeDirs(SessionsDir(), 0700));
  const std::string dangling = Home() + "/would-be-created";
  struct Plant {
    const char* id;
    std::string target;
  };
  // Following the first link would overwrite the victim, following the second would create a new
  // file, and the third points at a directory, which can't be opened for writing.
  const Plant plants[] = {{"to-file", victim}, {"dangling", dangling}, {"to-dir", Home()}};
  const mode_t old_umask = ::umask(0);
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.id);
    ASSERT_EQ(::symlink(p.target.c_str(), (SessionsDir() + "/" + p.id + ".cast").c_str()), 0);
    auto rec = NewRecorder(80, 24, Meta(p.id));
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ((*rec)->Path(), SessionsDir() + "/" + p.id + ".1.cast");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(::lstat((*rec)->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(old_umask);
  EXPECT_EQ(ReadFile(victim).value_or(""), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(dangling));
}

TEST_F(RecorderTest, SessionIDThatIsNotAFileNameIsRefused) {
  // The lengths keep the NUL bytes in the IDs. A C call stops at the first one, so x\0/y would
  // pass as x and hide the slash.
  for (std::string id :
       {std::string("../../evil"), std::string("a/b"), std::string("x\0/y", 4), std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(id);
    auto rec = NewRecorder(80, 24, Meta(id));
    ASSERT_FALSE(rec);
    EXPECT_TRUE(rec.error().Text().starts_with("create cast file: ")) << rec.error().Text();
  }
  // The directory is made first, but no file lands anywhere.
  EXPECT_TRUE(std::filesystem::is_empty(SessionsDir()));
  EXPECT_FALSE(std::filesystem::exists(Home() + "/evil.cast"));
  EXPECT_FALSE(std::filesystem::exists(SessionsDir() + "/nul"));
}

TEST_F(RecorderTest, WithoutHomeThePasswordDatabaseNamesTheHomeDirectory) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string dir = pw->pw_dir;
  if (!dir.ends_with('/')) dir += '/';
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(sessionsDir().value_or(""), dir + ".zel/sessions");
}

TEST_F(RecorderTest, WithoutAnyHomeNothingIsRecordedInTheWorkingDirectory) {
  const std::string cwd = Home() + "/cwd";
  ASSERT_TRUE(MakeDirs(cwd, 0777));
  // Modes given to mkdir are cut by the umask, those given to chmod are not. The directory must be
  // writable for everyone, so that finding it empty later shows nothing was attempted, not that an
  // attempt was denied.
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
  auto seen = testing::RunWithoutAnyHome(cwd, [] {
    auto rec = NewRecorder(80, 24, Meta());
    return rec ? std::string("recording at ") + (*rec)->Path() : rec.error().Text();
  });
  if (!seen) GTEST_SKIP() << "needs root to take a user ID without a password entry";
  EXPECT_TRUE(seen->starts_with("create sessions dir: no home directory: HOME is not set and user ")) << *seen;
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

TEST_F(RecorderTest, UnusableHomeFailsWithContext) {
  ASSERT_TRUE(WriteFile(Home() + "/file", "x", 0600));
  ScopedEnv home("HOME", (Home() + "/file").c_str());
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Text(), "create sessions dir: mkdir " + Home() + "/file: Not a directory");
}

TEST_F(RecorderTest, FailedWriteLeavesNoPartialLine) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->writeEvent("o", "first"));
  off_t size = static_cast<off_t>(std::filesystem::file_size((*rec)->Path()));

  // A file-size limit just past the current end stands in for a full disk:
  // the next event fits only in part.
  struct sigaction ign {
  }, old_xfsz{};
  // By default SIGXFSZ ends the process when a write passes the limit; with the signal ignored,
  // the write fails with an error instead.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_xfsz);
  rlimit old_lim{};
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  // The 100-character event can't fit in 40 bytes. The two-character one can, but only if the part
  // of the large one is removed first: left there, it would use up all 40.
  lim.rlim_cur = static_cast<rlim_t>(size + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // Results are kept and checked only after the limit and the signal handler are put back, because
  // both hold for the whole process.
  auto big = (*rec)->writeEvent("o", std::string(100, 'x'));
  auto small = (*rec)->writeEvent("o", "ok");
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);

  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("write " + (*rec)->Path() + ": ")) << big.error().Text();
  EXPECT_TRUE(small) << small.error().Text();
  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(ParseEvent(lines[i])) << lines[i];
  EXPECT_EQ(ParseEvent(lines[2])->data, "\"ok\"");
}

TEST_F(RecorderTest, ConcurrentWritersProduceWholeOrderedLines) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  constexpr int kThreads = 4, kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Sizes vary so that lines of different lengths interleave.
      for (int i = 0; i < kEvents; ++i) {
        // The filler stays below 3000 characters: i = 81 gives 2997, and i = 82 wraps to 34.
        std::string data = std::to_string(t) + ":" + std::to_string(i) + ":" +
                           std::string(static_cast<size_t>((i * 37) % 3000), static_cast<char>('a' + t));
        (void)(*rec)->writeEvent(t % 2 == 0 ? "o" : "i", data);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 1u + kThreads * kEvents);
  // Threads may interleave freely, but each one's own events must stay in order, so the next
  // expected index is tracked per thread.
  std::vector<int> next(kThreads, 0);
  double last = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto e = ParseEvent(lines[i]);
    ASSERT_TRUE(e) << "line " << i;
    EXPECT_LE(last, e->offset);
    last = e->offset;
    // Position 0 is the opening quote and position 1 the thread number, which is a single digit
    // only while kThreads is at most 10.
    int t = e->data[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_TRUE(e->data.starts_with("\"" + std::to_string(t) + ":" + std::to_string(next[t]) + ":"));
    ++next[t];
  }
}

TEST_F(RecorderTest, TeeRecordsBeforePassingOnAndSkipsEmptyChunks) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // The tee gets a plain pointer; rec owns the recorder and stays in scope past the tee's last
  // use.
  teeWriter tee = newTeeWriter(rec->get(), "o", wr.Get());

  auto n = tee.Write("");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  n = tee.Write("hello\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  char buf[16];
  ASSERT_EQ(::read(rd.Get(), buf, sizeof buf), 6);
  auto lines = Lines((*rec)->Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseEvent(lines[1])->data, R"("hello\n")");

  // Without a recorder the tee only passes data on.
  teeWriter plain = newTeeWriter(nullptr, "o", wr.Get());
  ASSERT_TRUE(plain.Write("x"));
  EXPECT_EQ(::read(rd.Get(), buf, sizeof buf), 1);
}

TEST_F(RecorderTest, TeeReportsDestinationFailureAfterRecording) {
  auto rec = NewRecorder(80, 24, Meta());
  ASSERT_TRUE(rec);
  // Every write to /dev/full fails with ENOSPC, so the destination fails while the recording can
  // still succeed.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  teeWriter tee = newTeeWriter(rec->get(), "o", full.Get());
  auto n = tee.Write("lost on screen, kept on disk");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "write: No space left on device");
  EXPECT_EQ(Lines((*rec)->Path()).size(), 2u);
}

}  // namespace
}  // namespace zel::recorder
