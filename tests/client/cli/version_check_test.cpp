// `version --check` against a real HTTPS index on loopback.

#include "client/cli/update.h"

#include <gtest/gtest.h>

#include <string>

#include "client/update/check.h"
#include "client/update/update_fixture.h"

namespace zel::update {
namespace {

// Leaves StartServer to each test, because one of them has to add routes first. reportUpdate hands
// back no result here: success and failure alike are judged by the line it prints.
class ReportUpdateTest : public HttpsTest {
 protected:
  std::string Report(std::string_view running) {
    return Capture([&](std::FILE* f) { cli::reportUpdate(f, running, opts_); });
  }
};

std::string indexWithVersion(const std::string& v) {
  return R"({"components": {"zel-cli": {"version": ")" + v + R"("}}})";
}

TEST_F(ReportUpdateTest, OneLineForEveryVersion) {
  StartServer();
  const std::string page = URL("/downloads");
  struct Case {
    std::string index;
    const char* running;
    std::string want;
    bool prefix = false;  // want is the start of the line (the reader's own wording follows)
  };
  const Case cases[] = {
      {indexWithVersion("0.5.1"), "0.5.0", "newer version published: 0.5.1 \u2014 " + page + "\n"},
      {indexWithVersion("0.5.0"), "0.5.0", "up to date\n"},
      {indexWithVersion("0.4.9"), "0.5.0", "up to date\n"},
      {indexWithVersion("0.5.1-rc1"), "0.5.0", "up to date\n"},
      {indexWithVersion("0.4.0"), "dev", "latest published: 0.4.0 (this is a dev build)\n"},
      // The release server's text cannot drive the terminal.
      {indexWithVersion(R"(0.6.0\u001b]0;owned\u0007\u001b[2J)"), "0.5.0",
       "newer version published: 0.6.0\\x1b]0;owned\\a\\x1b[2J \u2014 " + page + "\n"},
      {indexWithVersion(R"(0.4\u009b2J\nup to date)"), "dev",
       "latest published: 0.4\\u009b2J\\nup to date (this is a dev build)\n"},
      {R"({"components": {"zel-desktop": {"version": "9"}}})", "dev",
       "could not check for updates: no zel-cli entry published\n"},
      {R"({"components": {"zel-cli": {"version": ""}}})", "0.5.0",
       "could not check for updates: no zel-cli entry published\n"},
      // The check reads only versions: a broken downloads member does not matter.
      {R"({"components": {"zel-cli": {"version": "0.6", "downloads": 7}}})", "0.5.0",
       "newer version published: 0.6 \u2014 " + page + "\n"},
      {R"({"components": {"zel-cli": {"version": 6}}})", "0.5.0",
       "could not check for updates: json: cannot decode number", true},
  };
  for (const Case& c : cases) {
    SetIndex(c.index);
    std::string line = Report(c.running);
    if (c.prefix) {
      EXPECT_TRUE(line.starts_with(c.want)) << line;
      // The first newline must be the last character, which makes the output exactly one line even
      // though its wording is not fixed here.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    } else {
      EXPECT_EQ(line, c.want) << c.index;
    }
  }
}

TEST_F(ReportUpdateTest, StatusOtherThan200NamesTheAddress) {
  StartServer();
  // The body is valid JSON without an entry, so reading it first would give "no zel-cli entry
  // published". The expected text shows that the status is judged before the body.
  SetIndex("{}", 404);
  EXPECT_EQ(Report("0.5.0"), "could not check for updates: " + URL("/downloads/latest.json") + " returned HTTP 404\n");
}

TEST_F(ReportUpdateTest, FollowsRedirectsForTheIndex) {
  // The index may be moved by a redirect, unlike a package, whose download fails on a 302.
  server_.server().Get("/downloads/redirect.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/mirror/latest.json");
  });
  server_.server().Get("/mirror/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(indexWithVersion("0.9"), "application/json");
  });
  StartServer();
  // Set after StartServer, when the server's address is in use. The line printed still names the
  // normal downloads page, not the mirror that answered.
  env_.Set("ZEL_LATEST_URL", URL("/downloads/redirect.json"));
  EXPECT_EQ(Report("0.5.0"), "newer version published: 0.9 \u2014 " + URL("/downloads") + "\n");
}

TEST_F(ReportUpdateTest, ReadsAtMost64KiB) {
  // A complete index padded to exactly the limit reads; one byte more cuts
  // the document off.
  const std::string head = R"({"components": {"zel-cli": {"version": "0.7"}}, "pad": ")";
  // The 2 stands for the closing quote and brace. The head is 56 bytes long, so with a limit of
  // 65536 the padding is 65536 - 56 - 2 = 65478 characters.
  std::string exact = head + std::string(kMaxIndexBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxIndexBytes);
  // One more x pushes only the final brace past the limit. What is read ends right after the
  // closing quote, so the object is never closed and the version in front of it does not count.
  std::string over = head + std::string(kMaxIndexBytes - head.size() - 1, 'x') + "\"}";
  StartServer();
  SetIndex(exact);
  EXPECT_EQ(Report("0.5.0"), "newer version published: 0.7 \u2014 " + URL("/downloads") + "\n");
  SetIndex(over);
  EXPECT_EQ(Report("0.5.0"), "could not check for updates: unexpected end of JSON input\n");
  // Anything after the first value is never looked at.
  SetIndex(indexWithVersion("0.8") + std::string(200000, '!'));
  // The extra 200000 bytes run far past the limit, so the cut falls after a value that is already
  // complete and does no harm.
  EXPECT_EQ(Report("0.5.0"), "newer version published: 0.8 \u2014 " + URL("/downloads") + "\n");
}

TEST_F(ReportUpdateTest, UntrustedCertificateIsAFailureLine) {
  StartServer();
  SetIndex(indexWithVersion("0.9"));
  testing::TestPKI other;
  // Replaces the trusted authority with one that did not sign the server's certificate. The index
  // offers 0.9, so a client that skipped the check would print a newer version instead of a
  // failure.
  env_.Set("SSL_CERT_FILE", other.CAFile());
  std::string line = Report("0.5.0");
  EXPECT_TRUE(line.starts_with("could not check for updates: ")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST_F(ReportUpdateTest, FetchLatestIndexReturnsTheStatusError) {
  StartServer();
  SetIndex("{}", 503);
  // Called directly, the fetch gives the bare error. The "could not check for updates: " in front
  // and the newline at the end are added by reportUpdate.
  auto index = fetchLatestIndex(opts_);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Text(), URL("/downloads/latest.json") + " returned HTTP 503");
}

}  // namespace
}  // namespace zel::update
