// The download's size limit, and servers that misbehave: garbage, bodies
// that never end, redirects without end, lengths that lie. None of them may
// make the update hang past its limits, crash, or leave files behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/sha256_stream.h"
#include "client/update/check.h"
#include "client/update/download.h"
#include "client/update/update.h"
#include "client/update/update_fixture.h"
#include "support/raw_tls_server.h"

namespace zel::update {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A body of `size` bytes made on the fly from a 64 KiB pattern.
class PatternBody {
 public:
  // The multiplier alone would repeat every 256 bytes; adding i / 251 shifts the pattern. Byte 0
  // is 0, while byte 256 is (33536 + 1) & 0xff = 1, so misplaced pieces are likely to change the
  // digest.
  PatternBody() : block_(64 * 1024, '\0') {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  // Returns at most what is left of the block, so a piece may be shorter than max and callers must
  // loop. At offset 65530 with max 100 the start is 65530 and the piece has 6 bytes; the next call
  // begins at the block's start again. The view points into block_ and is valid only as long as
  // this object.
  std::string_view At(std::size_t offset, std::size_t max) const {
    std::size_t start = offset % block_.size();
    return std::string_view(block_).substr(start, std::min(max, block_.size() - start));
  }
  // Walks through the same pieces the server sends, so the digest of a body at the size limit
  // needs no more memory than one block. For size 0 the loop does not run and the result is the
  // digest of empty input.
  std::string Digest(std::size_t size) const {
    crypto::Sha256Stream h;
    for (std::size_t off = 0; off < size;) {
      auto piece = At(off, size - off);
      h.Update(piece);
      off += piece.size();
    }
    return h.FinishHex();
  }

 private:
  std::string block_;
};

// Serves packages whose size is given by their name: "/downloads/zel-5.deb" answers with the first
// 5 bytes of the pattern. A test can so ask for a size and compute the matching digest from the
// same body_.
class PackageSizeTest : public HttpsTest {
 protected:
  PackageSizeTest() {
    server_.server().Get(R"(/downloads/zel-(\d+)\.deb)", [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t size = std::stoull(req.matches[1]);
      if (size == 0) {
        res.set_content("", "application/octet-stream");
        return;
      }
      // The library calls the provider again with an advanced offset until size bytes are sent, so
      // writing less than length in one call is fine.
      res.set_content_provider(size, "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 auto piece = body_.At(offset, length);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    StartServer();
  }
  PatternBody body_;
};

TEST_F(PackageSizeTest, ExactlyTheLimitIsAcceptedOneByteMoreIsNot) {
  const std::size_t limit = kMaxPackageBytes;
  const std::string digest = body_.Digest(limit);

  // The digest is computed for exactly this size, so a failure here would point to the limit being
  // off by one or to the transfer.
  auto path = downloadPackage(URL("/downloads/zel-" + std::to_string(limit) + ".deb"), digest, opts_.download_timeout);
  ASSERT_TRUE(path) << path.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kMaxPackageBytes);
  // The accepted package has to go first, otherwise the check for an empty directory at the end
  // would find it instead of judging the refused download.
  RemoveAll(TmpDir() + "/" + DirEntries(TmpDir()).at(0));

  // The digest is right for the first 200 MiB: only the size can refuse it.
  auto over =
      downloadPackage(URL("/downloads/zel-" + std::to_string(limit + 1) + ".deb"), digest, opts_.download_timeout);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrDownloadTooLarge));
  EXPECT_EQ(over.error().Text(), "the download is larger than any zel package");
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(PackageSizeTest, EmptyPackageIsAFile) {
  auto path = downloadPackage(URL("/downloads/zel-0.deb"), body_.Digest(0), opts_.download_timeout);
  ASSERT_TRUE(path) << path.error().Text();
  // The fallback "x" keeps a file that cannot be read apart from one that is empty.
  EXPECT_EQ(ReadFile(*path).value_or("x"), "");
}

// A misbehaving server for both the index and the package.
class BadServerTest : public HttpsTest {
 protected:
  // Starts a server that writes raw bytes over TLS, with the same certificates the client already
  // trusts, and points both the index and the downloads page at it. Tests here call this instead
  // of StartServer, so it also sets the time limits. Call it before using PackageURL, which needs
  // raw_.
  void Serve(testing::RawTlsServer::Handler h) {
    raw_ = std::make_unique<testing::RawTlsServer>(pki_, std::move(h));
    env_.Set("ZEL_LATEST_URL", raw_->URL() + "/downloads/latest.json");
    opts_.downloads_url = raw_->URL() + "/downloads";
    opts_.check_timeout = milliseconds(1000);
    opts_.index_timeout = milliseconds(1000);
    opts_.download_timeout = milliseconds(1000);
  }
  std::string PackageURL() const { return raw_->URL() + "/downloads/zel.deb"; }

  // Runs fn and checks that it ended within the time limit and a margin.
  template <class F>
  void Bounded(F fn) {
    // The time is compared only after fn has returned, so a real hang is not interrupted. The 4000
    // ms leave room for two requests of 1000 ms each in one fn. A failed ASSERT inside fn leaves
    // only fn, and the test goes on after it.
    auto start = steady_clock::now();
    fn();
    auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_LT(took.count(), 4000) << "took " << took.count() << " ms";
  }

  std::unique_ptr<testing::RawTlsServer> raw_;
};

// Writes head, then the body in pieces until the client goes or the server stops.
void endless(testing::RawTlsServer::Conn& c, const std::string& head) {
  if (!c.Write(head)) return;
  std::string piece(1024, 'z');
  while (c.Write(piece)) std::this_thread::sleep_for(milliseconds(5));
}

TEST_F(BadServerTest, BodyThatNeverEndsHitsTheTimeLimits) {
  // 200 OK with no length and a body that trickles forever: the index is
  // cut at 64 KiB (and is garbage), the package is cut by the clock.
  Serve([](testing::RawTlsServer::Conn& c) { endless(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); });
  Bounded([&] {
    auto version = fetchPublishedVersion(opts_);
    ASSERT_FALSE(version);
    // A complaint about the content, not a timeout, shows that reading stopped at the size cut and
    // the text was then parsed.
    EXPECT_TRUE(version.error().Text().starts_with("invalid character 'z'")) << version.error().Text();
  });
  Bounded([&] {
    // The digest is well formed though it matches nothing, so the address and digest give no
    // reason to fail before the transfer.
    auto r = downloadPackage(PackageURL(), std::string(64, 'a'), opts_.download_timeout);
    ASSERT_FALSE(r);
    auto* t = r.error().As<http::TransportError>();
    ASSERT_NE(t, nullptr) << r.error().Text();
    EXPECT_TRUE(t->Timeout()) << r.error().Text();
  });
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(BadServerTest, HeadersThatNeverEndHitTheTimeLimits) {
  Serve([](testing::RawTlsServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\n");
    while (c.Write("X-Pad: z\r\n")) std::this_thread::sleep_for(milliseconds(5));
  });
  Bounded([&] { EXPECT_FALSE(fetchPublishedVersion(opts_)); });
  Bounded([&] {
    // The lookup stays empty because the plan is expected to fail on the index, before a package
    // kind is chosen.
    UpdateInputs in{.running = "0.5.0", .os = "linux", .arch = "amd64", .lookup = {}, .options = opts_};
    EXPECT_FALSE(planUpdate(in));
  });
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(BadServerTest, SilentServerHitsTheTimeLimits) {
  Serve([](testing::RawTlsServer::Conn& c) {
    while (!c.Stopping()) std::this_thread::sleep_for(milliseconds(10));
  });
  Bounded([&] {
    auto r = downloadPackage(PackageURL(), std::string(64, 'a'), opts_.download_timeout);
    ASSERT_FALSE(r);
  });
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(BadServerTest, PackageAnswersThatAreNotPackages) {
  const std::string body = "0123456789";
  // The digest fits the whole body, so "length larger than the body" has to fail although all ten
  // bytes arrive: 990 announced bytes are missing. With a length of 5 only "01234" belongs to the
  // body, and its digest differs.
  const std::string digest = crypto::Sha256Hex(AsBytes(body));
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      {"garbage status line", "HTTP/1.1 abc\r\n\r\n" + body},
      {"length larger than the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body},
      {"length smaller than the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + body},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body},
      {"endless redirect", "HTTP/1.1 301 Moved\r\nLocation: /downloads/zel.deb\r\nContent-Length: 0\r\n\r\n"},
      {"no answer at all", ""},
  };
  std::string answer;
  // The handler holds a reference, so one server plays all cases: answer is replaced between
  // downloads and read on the next connection.
  Serve([&answer](testing::RawTlsServer::Conn& c) { c.Write(answer); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    Bounded([&] {
      auto r = downloadPackage(PackageURL(), digest, opts_.download_timeout);
      EXPECT_FALSE(r);
    });
    EXPECT_TRUE(DirEntries(TmpDir()).empty());
  }
  // The same server that tells the truth is fine.
  answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + body;
  // Proves that the set-up itself works; without it, the cases above could all fail for an
  // unrelated reason such as a wrong certificate.
  auto ok = downloadPackage(PackageURL(), digest, opts_.download_timeout);
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(BadServerTest, IndexAnswersThatAreNotIndexes) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // The binary row passes its length, 38 bytes of head and 3 of body, because a plain C string
  // would end at the \x00.
  const Case cases[] = {
      {"not HTTP", "garbage\r\n\r\n"},
      {"length larger than the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n{\"components\": "},
      {"redirect loop", "HTTP/1.1 302 Found\r\nLocation: /downloads/latest.json\r\nContent-Length: 0\r\n\r\n"},
      {"binary", std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\x00\xff\xfe", 41)},
  };
  std::string answer;
  Serve([&answer](testing::RawTlsServer::Conn& c) { c.Write(answer); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    Bounded([&] {
      auto version = fetchPublishedVersion(opts_);
      ASSERT_FALSE(version);
      // Whatever bytes the server sent, the error text must stay on a single line.
      EXPECT_EQ(version.error().Text().find('\n'), std::string::npos) << version.error().Text();
      auto index = fetchLatestIndex(opts_);
      EXPECT_FALSE(index);
    });
  }
}

TEST_F(BadServerTest, StatusDecidesFirstAndReadingStopsAfterTheIndex) {
  opts_.check_timeout = milliseconds(5000);
  opts_.index_timeout = milliseconds(5000);
  std::string answer;
  Serve([&answer](testing::RawTlsServer::Conn& c) {
    // After the answer the connection stays open, so the client cannot take its closing as the end
    // of the body and has to decide from what it already has.
    if (!c.Write(answer)) return;
    while (!c.Stopping()) std::this_thread::sleep_for(milliseconds(10));
  });
  const std::string url = raw_->URL() + "/downloads/latest.json";
  auto timed = [&](auto fn) {
    auto start = steady_clock::now();
    fn();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  };

  // A failure status whose body never comes: the status error at once.
  answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nnot f";
  // Only 5 of the 100 announced bytes arrive. Both readers must report the status and not the
  // incomplete body.
  timed([&] {
    auto version = fetchPublishedVersion(opts_);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().Text(), url + " returned HTTP 404");
    auto index = fetchLatestIndex(opts_);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().Text(), url + " returned HTTP 404");
  });

  // A whole index, then a stall: the index is used.
  answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
      R"({"components":{"zel-cli":{"version":"0.6.0"}}} and more)";
  // The value is complete at its last closing brace, so neither the text after it nor the missing
  // rest matters. The announced 100000 bytes exceed the 64 KiB cut, and that alone is no reason to
  // refuse the index.
  timed([&] {
    EXPECT_EQ(fetchPublishedVersion(opts_).value_or(""), "0.6.0");
    auto index = fetchLatestIndex(opts_);
    ASSERT_TRUE(index) << index.error().Text();
  });
}

}  // namespace
}  // namespace zel::update
