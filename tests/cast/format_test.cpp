/*
 * Pins the text form of a recording's header and event lines: exact bytes when encoding, and what
 * is accepted, replaced by a default or refused when parsing. Encoded lines end in a newline that
 * the round trips strip before parsing. The header tests that encode start from one shared sample,
 * and the last test covers turning a duration into the seconds an event carries.
 */
#include "cast/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zel::cast {
namespace {

// The shell is left unset, so the /bin/sh expected below comes from a default. The host contains
// angle brackets to exercise the escaping.
Header sample() {
  Header h;
  h.width = 120;
  h.height = 40;
  h.timestamp = 1765710213;
  h.title = "zel alice@db1";
  h.term = "xterm";
  h.meta = {"req_1", "alice", "db<1>", "d", "g", "req_1", "2026-12-14T11:03:33Z"};
  return h;
}

TEST(CastHeader, EncodesMembersInNameOrderAndReadsThemBack) {
  EXPECT_EQ(EncodeHeader(sample()),
            R"({"env":{"SHELL":"/bin/sh","TERM":"xterm"},"height":40,"meta":{"session_id":"req_1","user":"alice",)"
            R"("host":"db\u003c1\u003e","device_id":"d","gateway_url":"g","request_id":"req_1",)"
            R"("started_at":"2026-12-14T11:03:33Z"},"timestamp":1765710213,"title":"zel alice@db1",)"
            R"("version":2,"width":120})"
            "\n");

  std::string line = EncodeHeader(sample());
  line.pop_back();
  auto h = ParseHeader(line);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->width, 120);
  EXPECT_EQ(h->height, 40);
  EXPECT_EQ(h->timestamp, 1765710213);
  EXPECT_EQ(h->title, "zel alice@db1");
  EXPECT_EQ(h->shell, "/bin/sh");
  EXPECT_EQ(h->term, "xterm");
  EXPECT_EQ(h->meta.Host, "db<1>");
  EXPECT_EQ(h->meta.StartedAt, "2026-12-14T11:03:33Z");
  EXPECT_EQ(h->meta.RequestID, "req_1");
}

TEST(CastHeader, WritesDefaultSizeForNoneAndReadsOddMembersAsAbsent) {
  Header none = sample();
  none.width = 0;
  none.height = -3;
  std::string line = EncodeHeader(none);
  EXPECT_NE(line.find(R"("height":24,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("width":80})"), std::string::npos) << line;

  // Written by another program: sizes out of range, a timestamp no clock
  // gives, members of the wrong type, no env or meta at all.
  auto h = ParseHeader(R"({"version":2,"width":1e9,"height":"40","timestamp":1e300,"title":7})");
  // Version 2 is enough for acceptance; each unusable member falls back by itself. The shell reads
  // as empty here, not as the /bin/sh an encoded header gets.
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->width, 80);
  EXPECT_EQ(h->height, 24);
  EXPECT_EQ(h->timestamp, 0);
  EXPECT_EQ(h->title, "");
  EXPECT_EQ(h->shell, "");
  EXPECT_EQ(h->meta.SessionID, "");
}

TEST(CastHeader, RefusesWhatIsNoVersionTwoHeader) {
  // The version must be the number 2: an event line, another version, the string "2", a missing
  // version and cut-off JSON are all refused.
  for (const char* bad : {"", "[1,\"o\",\"x\"]", "{\"version\":1}", "{\"version\":\"2\"}", "{\"width\":80}", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHeader(bad));
  }
}

TEST(CastEvent, EncodesEscapedAndParsesOnlyWellFormedLines) {
  EXPECT_EQ(EncodeEvent({1.5, "o", "a\r\n\x1b[1m\"<"}), "[1.5,\"o\",\"a\\r\\n\\u001b[1m\\\"\\u003c\"]\n");
  EXPECT_EQ(EncodeEvent({0, "r", "80x24"}), "[0,\"r\",\"80x24\"]\n");
  // Time first, then code and data: the two appends together give one complete line, brackets and
  // newline included.
  std::string halves;
  AppendEventTime(halves, 2.25);
  AppendEventData(halves, "i", "q");
  EXPECT_EQ(halves, "[2.25,\"i\",\"q\"]\n");

  // The length 8 is needed because the text holds a NUL; built from the bare literal, the string
  // would stop after "nul".
  std::string line = EncodeEvent({3.000000001, "o", std::string("nul\0byte", 8)});
  line.pop_back();
  auto ev = ParseEventLine(line);
  ASSERT_TRUE(ev);
  EXPECT_DOUBLE_EQ(ev->time, 3.000000001);
  EXPECT_EQ(ev->code, "o");
  EXPECT_EQ(ev->data, std::string("nul\0byte", 8));

  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"([0,"o",""])", true},
      {R"([ 7.5 , "x" , "y" ])", true},
      {R"([1,"o"])", false},
      {R"([1,"o","x","y"])", false},
      {R"([-0.5,"o","x"])", false},
      {R"(["1","o","x"])", false},
      {R"([1,2,"x"])", false},
      {R"([1,"o",null])", false},
      {R"({"time":1})", false},
      {R"([1,"o","x"] trailing)", false},
      {"", false},
  };
  // A good line is an array of exactly three: a number not below zero and two strings, with
  // nothing after it. Spaces are allowed, and so is an unfamiliar code such as "x".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseEventLine(c.line).has_value(), c.ok);
  }
}

TEST(CastEvent, OffsetKeepsTheFractionOfLongSessions) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(OffsetSeconds(std::chrono::milliseconds(1500)), 1.5);
  EXPECT_EQ(OffsetSeconds(nanoseconds(0)), 0);
  // Thirty days and a quarter second: the quarter survives to the microsecond.
  double t = OffsetSeconds(std::chrono::hours(24 * 30) + std::chrono::milliseconds(250));
  // 30 days are 30 * 86400 = 2592000 seconds. Near that value, neighbouring doubles lie less than
  // a nanosecond apart, so the tolerance leaves ample room.
  EXPECT_NEAR(t - 2592000, 0.25, 1e-6);
}

}  // namespace
}  // namespace zel::cast
