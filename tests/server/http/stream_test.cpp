// Routes that take their body as a stream and answer with a produced or
// ranged body, behind a real server and real clients (curl for chunked
// uploads, the program's own libcurl client for downloads): the pieces
// arrive in order and whole, and the size limit and the deadline hold as
// they do for bodies read whole.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "server/http/router.h"
#include "support/process.h"

namespace zel::server::http {
namespace {

// The resource served in ranges, and the uploads' content: byte i.
char ByteAt(std::uint64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

// Counts the pieces and checks each byte against ByteAt as it arrives.
class CheckingSink : public BodySink {
 public:
  Result<void> Write(std::string_view piece) override {
    ++pieces;
    for (char c : piece) {
      if (c != ByteAt(bytes++)) return Fail(Error::New("wrong byte"));
    }
    return {};
  }
  std::uint64_t bytes = 0;
  int pieces = 0;
};

constexpr std::uint64_t kResource = 1 << 20;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto open = [this](const Request&) -> std::expected<std::unique_ptr<BodySink>, Response> {
      ++opened_;
      return std::make_unique<CheckingSink>();
    };
    auto finish = [](const Request& req) {
      auto* sink = dynamic_cast<CheckingSink*>(req.sink);
      Response r;
      r.content_type = "text/plain";
      r.body = sink == nullptr ? "no sink" : std::to_string(sink->bytes) + " " + std::to_string(sink->pieces);
      r.status = req.body.empty() ? 200 : 500;
      return r;
    };
    ASSERT_TRUE(router_.Add(
        {.method = "POST", .pattern = "/upload", .handler = finish, .stream_body = open, .max_body = 64 << 20}));
    ASSERT_TRUE(router_.Add({.method = "POST", .pattern = "/small", .handler = finish, .stream_body = open}));
    ASSERT_TRUE(
        router_.Add({.method = "POST",
                     .pattern = "/refuse",
                     .handler = finish,
                     .stream_body = [this](const Request& head) -> std::expected<std::unique_ptr<BodySink>, Response> {
                       ++opened_;
                       if (head.Header("X-Allowed") != nullptr) return std::make_unique<CheckingSink>();
                       return std::unexpected(ErrorResponse(403, "not allowed"));
                     }}));
    ASSERT_TRUE(router_.Add({.method = "POST",
                             .pattern = "/slow",
                             .handler = finish,
                             .stream_body = open,
                             .body_deadline = std::chrono::milliseconds(1000)}));
    ASSERT_TRUE(router_.Add({"GET", "/file", [](const Request& req) {
                               return RangedBody(
                                   req, kResource,
                                   [](std::uint64_t offset, std::span<char> room) -> Result<std::size_t> {
                                     for (std::size_t i = 0; i < room.size(); ++i) room[i] = ByteAt(offset + i);
                                     return room.size();
                                   },
                                   "application/octet-stream");
                             }}));
    ASSERT_TRUE(router_.Add({"GET", "/broken", [](const Request&) {
                               Response r;
                               r.stream_size = kResource;
                               r.stream = [](std::uint64_t offset, std::span<char> room) -> Result<std::size_t> {
                                 if (offset >= 64 * 1024) return Fail(Error::New("disk gone"));
                                 return std::min<std::size_t>(room.size(), 64 * 1024 - offset);
                               };
                               return r;
                             }}));
    Options o;
    o.max_body = 1024;  // the server's limit, for routes without their own
    o.connection_timeout = std::chrono::seconds(2);
    auto s = Server::Start(o, router_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto d = TempDir::Create("zel-stream-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // A file of `size` bytes of ByteAt.
  std::string Upload(std::uint64_t size) {
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = ByteAt(i);
    std::string path = dir_->Path() + "/up-" + std::to_string(size);
    EXPECT_TRUE(WriteFile(path, data, 0600));
    return path;
  }

  // POSTs the file with curl; chunked sends no Content-Length. "STATUS BODY".
  std::string Curl(std::string_view path, const std::string& file, bool chunked, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--noproxy",     "*",  "-X",     "POST", "--data-binary",
                                     "@" + file,      "-w",  " %{http_code}", "-H", "Expect:"};
    if (chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path));
    auto r = zel::testing::RunProgram(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::optional<TempDir> dir_;
  std::atomic<int> opened_ = 0;
};

TEST_F(StreamTest, ALargeUploadArrivesInPiecesInOrderAndWhole) {
  const std::string file = Upload(24 << 20);
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    std::string out = Curl("/upload", file, chunked);
    // "BYTES PIECES STATUS"
    std::istringstream in(out);
    std::uint64_t bytes = 0;
    int pieces = 0, status = 0;
    in >> bytes >> pieces >> status;
    EXPECT_EQ(status, 200) << out;
    EXPECT_EQ(bytes, 24u << 20) << out;
    EXPECT_GT(pieces, 10) << out;  // never held whole
  }
}

TEST_F(StreamTest, TheSizeLimitHoldsForStreamedBodies) {
  const std::string file = Upload(4096);  // over the server's 1024
  // Announced: refused before the body is read, without opening a sink.
  EXPECT_EQ(Curl("/small", file, false), R"({"error":"request body larger than 1024 bytes"} 413)");
  EXPECT_EQ(opened_.load(), 0);
  // Chunked, the size shows only as it arrives: the sink stops being fed.
  EXPECT_EQ(Curl("/small", file, true), R"({"error":"request body larger than 1024 bytes"} 413)");
  // At the limit it passes; a route's own limit is the one that counts.
  EXPECT_EQ(Curl("/small", Upload(1024), true), "1024 1 200");
  EXPECT_EQ(Curl("/upload", file, false), "4096 1 200");
}

TEST_F(StreamTest, TheRouteMayRefuseAtTheHeadBeforeAnyBodyIsRead) {
  const std::string file = Upload(1 << 20);
  EXPECT_EQ(Curl("/refuse", file, true), R"({"error":"not allowed"} 403)");
  EXPECT_EQ(Curl("/refuse", Upload(1000), true, {"-H", "X-Allowed: 1"}), "1000 1 200");
}

// A client that sends its body a byte at a time: closed when the body is
// not complete by the route's deadline, although it is never idle.
TEST_F(StreamTest, ABodyTooSlowIsCutOffByTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string answer;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    std::string chunk = "1\r\n" + std::string(1, ByteAt(0)) + "\r\n";
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) closed = true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) closed = true;
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(StreamTest, ARangedDownloadGivesTheBytesAskedAndStreamsTheWhole) {
  struct Case {
    const char* range;
    int status;
    std::uint64_t first, length;
    const char* content_range;
  };
  const Case cases[] = {
      {"", 200, 0, kResource, nullptr},
      {"bytes=1000-200999", 206, 1000, 200000, "bytes 1000-200999/1048576"},
      {"bytes=-10", 206, kResource - 10, 10, "bytes 1048566-1048575/1048576"},
      {"bytes=2000000-", 416, 0, 0, "bytes */1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    zel::http::Request req;
    req.url = Url("/file");
    if (*c.range != 0) req.headers = {{"Range", c.range}};
    std::string got;
    int pieces = 0;
    if (c.status != 416) {
      req.on_body = [&](std::string_view chunk) {
        ++pieces;
        got.append(chunk);
        return true;
      };
    }
    auto r = zel::http::Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    const std::string* cr = zel::http::FindHeader(r->headers, "Content-Range");
    EXPECT_EQ(cr != nullptr ? *cr : "", c.content_range != nullptr ? c.content_range : "");
    if (c.status == 416) continue;
    ASSERT_EQ(got.size(), c.length);
    bool same = true;
    for (std::uint64_t i = 0; i < c.length && same; ++i) same = got[i] == ByteAt(c.first + i);
    EXPECT_TRUE(same);
    EXPECT_EQ(*zel::http::FindHeader(r->headers, "Content-Length"), std::to_string(c.length));
    if (c.length > 100000) {
      EXPECT_GT(pieces, 1);
    }
  }
}

TEST_F(StreamTest, ABodyThatFailsHalfwayIsCutShortNotPassedOffAsWhole) {
  zel::http::Request req;
  req.url = Url("/broken");
  auto r = zel::http::Do(req);
  ASSERT_FALSE(r);
  const auto* t = r.error().As<zel::http::TransportError>();
  ASSERT_NE(t, nullptr) << r.error().Text();
  EXPECT_EQ(t->status, 200);  // the answer had begun
}

}  // namespace
}  // namespace zel::server::http
