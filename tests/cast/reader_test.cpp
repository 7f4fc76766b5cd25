#include "cast/reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace zel::cast {
namespace {

const char* kHeader =
    R"({"env":{"SHELL":"/bin/sh","TERM":"xterm"},"height":40,"meta":{"session_id":"req_1","user":"alice",)"
    R"("host":"db1","device_id":"d","gateway_url":"g","request_id":"req_1","started_at":"2026-12-14T11:03:33Z"},)"
    R"("timestamp":1765710213,"title":"zel alice@db1","version":2,"width":120})"
    "\n";

class CastReaderTest : public zel::testing::TempHomeTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Home() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(CastReaderTest, ReadsTheHeaderAndSkipsDamagedLines) {
  std::string body = kHeader;
  body += "[0.5,\"o\",\"one\"]\n";
  body += "not json\n";
  body += "\n";
  body += "[1.0,\"o\"]\n";       // too short
  body += "[-1,\"o\",\"x\"]\n";  // time before the start
  body += "[1.5,\"i\",\"typed\"]\n";
  body += "[2" + std::string(kMaxLine, '0') + ",\"o\",\"x\"]\n";  // past the line limit
  body += "[3.25,\"o\",\"\\u001b[1mtwo\"]";                       // no final newline: cut off while written
  auto reader = Reader::Open(Write("a.cast", body));
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ(reader->Header().width, 120);
  EXPECT_EQ(reader->Header().height, 40);
  EXPECT_EQ(reader->Header().meta.User, "alice");
  std::vector<std::string> seen;
  while (auto ev = reader->Next()) seen.push_back(ev->code + ":" + ev->data);
  EXPECT_EQ(seen, (std::vector<std::string>{"o:one", "i:typed", "o:\x1b[1mtwo"}));
  EXPECT_EQ(reader->Damaged(), 5);
}

TEST_F(CastReaderTest, RefusesFilesThatAreNoRecording) {
  // A header past the line limit is read as empty, and so refused too.
  std::string huge = "{\"version\":2,\"title\":\"" + std::string(kMaxLine, 'x') + "\"}\n";
  for (const std::string& bad :
       {std::string(), std::string("[1,\"o\",\"x\"]\n"), std::string("{\"version\":1}\n"), huge}) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto r = Reader::Open(Write("bad.cast", bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(Home() + "/bad.cast is not a recording")) << r.error().Text();
  }
  auto missing = Reader::Open(Home() + "/none.cast");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open recording: ")) << missing.error().Text();
}

TEST_F(CastReaderTest, LastEventTimeReadsOnlyTheEnd) {
  EXPECT_EQ(LastEventTime(Home() + "/none.cast"), 0);
  EXPECT_EQ(LastEventTime(Write("header.cast", kHeader)), 0);

  // Events out of order keep the greatest; a line cut by the 64 KiB window
  // and a damaged last line are passed over.
  std::string body = kHeader;
  body += "[999,\"o\",\"" + std::string(70 * 1024, 'a') + "\"]\n";
  body += "[12.5,\"o\",\"x\"]\n[65.5,\"o\",\"y\"]\n[40,\"i\",\"z\"]\n[70,\"o\",";
  EXPECT_DOUBLE_EQ(LastEventTime(Write("long.cast", body)), 65.5);
}

}  // namespace
}  // namespace zel::cast
