// `update` against a real HTTPS index and package server on loopback.

#include "client/cli/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "client/update/download.h"
#include "client/update/update_fixture.h"

namespace zel::update {
namespace {

// Body served by the catch-all package route below, and what a finished download is compared with
// byte for byte.
const std::string kPackage = "pretend this is a Debian package\n";
// Computed from kPackage, so the published checksum fits the served bytes when the text is edited.
// It must stay below kPackage: objects at namespace scope in one file are initialised in order,
// and a digest taken first would read a string not yet built.
const std::string kDigest = crypto::Sha256Hex(AsBytes(kPackage));

// Stands in for a search of the machine's programs: a name in the set resolves to /usr/bin/<name>,
// another one fails. The lambda holds its own copy of the set, so the lookup can be kept after the
// argument is gone.
ProgramLookup programs(std::set<std::string> present) {
  return [present](std::string_view name) -> Result<std::string> {
    if (present.count(std::string(name))) return "/usr/bin/" + std::string(name);
    return Fail(Error::New("not found"));
  };
}

// Builds an index with one zel-cli entry in which the same key names both the address and the
// digest. The arguments are pasted in without escaping, so each must already be valid inside a
// JSON string.
std::string indexText(const std::string& version, const std::string& key, const std::string& url,
                      const std::string& digest) {
  return R"({"components": {"zel-cli": {"version": ")" + version + R"(", "downloads": {")" + key + R"(": ")" + url +
         R"("}, "sha256": {")" + key + R"(": ")" + digest + R"("}}}})";
}

// Sets up a Linux amd64 machine that runs 0.5.0 and has both dpkg and rpm, then starts the server.
// Tests change in_ before calling Run, which makes a case differ from this machine only in what it
// names.
class RunUpdateTest : public HttpsTest {
 protected:
  RunUpdateTest() {
    in_.running = "0.5.0";
    in_.os = "linux";
    in_.arch = "amd64";
    in_.lookup = programs({"dpkg", "rpm"});
    // The two fixed paths are registered before the pattern below, which matches them as well.
    // httplib takes the first handler that fits, so in the other order both would simply serve the
    // package.
    server_.server().Get("/downloads/gone/zel.deb", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the failure is answered, so refused requests show up in the total too.
      ++package_requests_;
      res.status = 404;
    });
    server_.server().Get("/downloads/moved/zel.deb", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests_;
      res.set_redirect("/downloads/zel.deb");  // to a package that is really there
    });
    // Every other file below /downloads/ is the package.
    server_.server().Get(R"(/downloads/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++package_requests_;
      last_package_path_ = req.path;
      res.set_content(kPackage, "application/octet-stream");
    });
    StartServer();
  }

  // Publishes 0.6.0 with a package at the address for key.
  void Publish(const std::string& file, const std::string& key = "linux-deb-amd64",
               const std::string& digest = kDigest) {
    // The version is fixed above in_.running, so an update is on offer. With the default key it
    // suits a machine with dpkg; other package formats need their own key.
    SetIndex(indexText("0.6.0", key, URL("/downloads/" + file), digest));
  }

  // runUpdate with the test's inputs; returns what it printed.
  std::string Run(Result<void>* result = nullptr) {
    // Assigned on each run and not in the constructor, so the options are those in force when the
    // test calls.
    in_.options = opts_;
    Result<void> r;
    std::string out = Capture([&](std::FILE* f) { r = cli::runUpdate(f, in_); });
    if (result != nullptr) {
      *result = r;
    } else {
      // A caller that passes no result expects success, so a failure is reported here with its
      // text. A caller that passes one must check it itself.
      EXPECT_TRUE(r) << r.error().Text();
    }
    return out;
  }

  // The one download directory left in TMPDIR, or "" when there is none.
  std::string DownloadDir() {
    auto names = DirEntries(TmpDir());
    // Two or more entries also give "", so a test that asserts a non-empty answer fails as well
    // when a run leaves something extra in TMPDIR.
    if (names.size() != 1) return "";
    EXPECT_TRUE(names[0].starts_with("zel-update-")) << names[0];
    return TmpDir() + "/" + names[0];
  }

  UpdateInputs in_;
  // Raised by handlers on the server's threads and read by the test, hence atomic. It is not reset
  // between runs within a test, so a check after a loop covers all its cases.
  std::atomic<int> package_requests_{0};
  // Set only by the catch-all route; the paths that answer 404 or redirect leave it as it was.
  std::string last_package_path_;
};

TEST_F(RunUpdateTest, DownloadsChecksAndPrintsTheInstallCommand) {
  Publish("zel_0.6.0_amd64.deb");
  std::string out = Run();
  std::string dir = DownloadDir();
  ASSERT_FALSE(dir.empty()) << out;
  std::string file = dir + "/zel_0.6.0_amd64.deb";
  // Compared as a whole, so an added line or a changed blank line fails. The saved file keeps the
  // last part of its address as its name.
  EXPECT_EQ(out,
            "zel 0.6.0 is available (this is 0.5.0).\nDownloaded and checked. Install it with:\n\n"
            "  sudo apt install '" +
                file + "'\n\n");
  EXPECT_EQ(ReadFile(file).value_or(""), kPackage);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the set-ID and sticky bits in the comparison. Directory and file must be open
  // to other users because apt can read a local package as its own unprivileged user, even when
  // started through sudo.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RunUpdateTest, RpmOnlyMachineGetsTheRpmPackage) {
  // With dpkg gone the rpm key is chosen. in_.arch is still amd64, yet the key says x86_64: the
  // rpm key uses the rpm name for the same processor.
  in_.lookup = programs({"rpm"});
  Publish("zel-0.6.0-1.x86_64.rpm", "linux-rpm-x86_64");
  std::string out = Run();
  std::string dir = DownloadDir();
  ASSERT_FALSE(dir.empty()) << out;
  EXPECT_TRUE(out.ends_with("\n\n  sudo rpm -U '" + dir + "/zel-0.6.0-1.x86_64.rpm'\n\n")) << out;
}

TEST_F(RunUpdateTest, QuotesAPathWithASingleQuote) {
  Publish("it's.deb");
  std::string out = Run();
  std::string dir = DownloadDir();
  ASSERT_FALSE(dir.empty()) << out;
  EXPECT_EQ(last_package_path_, "/downloads/it's.deb");
  // A shell cannot escape a quote inside single quotes, so the text is closed, an escaped quote is
  // added and the text is opened again: it's.deb is printed as it'\''s.deb. The file on disk keeps
  // the plain name.
  EXPECT_TRUE(out.ends_with("\n\n  sudo apt install '" + dir + "/it'\\''s.deb'\n\n")) << out;
  EXPECT_EQ(ReadFile(dir + "/it's.deb").value_or(""), kPackage);
}

TEST_F(RunUpdateTest, NothingToDownload) {
  struct Case {
    const char* running;
    const char* published;
    std::string want;
  };
  // A dev build gets the same answer for 0.6.0 and 0.1, so its result does not depend on which
  // version is higher. 0.5.1-rc1 is not offered to 0.5.0, although its numbers are higher.
  const Case cases[] = {
      {"dev", "0.6.0", "latest published: 0.6.0 (this is a dev build \u2014 nothing to update)\n"},
      {"dev", "0.1", "latest published: 0.1 (this is a dev build \u2014 nothing to update)\n"},
      {"0.5.0", "0.5.0", "zel 0.5.0 is up to date\n"},
      {"0.5.0", "0.4.9", "zel 0.5.0 is up to date\n"},
      {"0.5.0", "0.5.1-rc1", "zel 0.5.0 is up to date\n"},
  };
  for (const Case& c : cases) {
    in_.running = c.running;
    // The index holds a valid package for this machine in each case, so only the version can be
    // what stops the download.
    SetIndex(indexText(c.published, "linux-deb-amd64", URL("/downloads/zel.deb"), kDigest));
    EXPECT_EQ(Run(), c.want) << c.running << " / " << c.published;
  }
  EXPECT_EQ(package_requests_, 0);
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(RunUpdateTest, PointsToTheDownloadsPageWhenNothingFitsOrIsTrusted) {
  std::string upper = kDigest;
  // The cast is needed because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The cases for another host and for plain http keep the real port, so the address differs from
  // the accepted one in the host or the scheme alone.
  const std::string port = std::to_string(server_.port());
  // The defaults describe a machine that would get the deb package; a case overrides just the
  // members it is about.
  struct Case {
    const char* name;
    std::string index;
    std::set<std::string> programs = {"dpkg"};
    const char* os = "linux";
    const char* arch = "amd64";
  };
  const std::string deb = "linux-deb-amd64";
  // Each address, digest or machine here misses one condition. "/downloads/../uploads/zel.deb"
  // begins with the right prefix as text but resolves to /uploads/zel.deb, so comparing prefixes
  // is not enough. The digests of the wrong length have 63 and 65 digits.
  const Case cases[] = {
      {"no package manager", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest), {"apt-get", "zypper"}},
      {"other processor", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest), {"dpkg"}, "linux", "arm64"},
      {"other system", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest), {"dpkg"}, "freebsd"},
      {"no entry for the key", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest), {"dnf"}},
      {"another host", indexText("0.6.0", deb, "https://localhost:" + port + "/downloads/zel.deb", kDigest)},
      {"plain http", indexText("0.6.0", deb, "http://127.0.0.1:" + port + "/downloads/zel.deb", kDigest)},
      {"beside the page", indexText("0.6.0", deb, URL("/downloads-old/zel.deb"), kDigest)},
      {"the page itself", indexText("0.6.0", deb, URL("/downloads"), kDigest)},
      {"out through dot segments", indexText("0.6.0", deb, URL("/downloads/../uploads/zel.deb"), kDigest)},
      {"capital letters", indexText("0.6.0", deb, URL("/downloads/zel.deb"), upper)},
      {"short digest", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest.substr(1))},
      {"long digest", indexText("0.6.0", deb, URL("/downloads/zel.deb"), kDigest + "0")},
      {"no digest", R"({"components": {"zel-cli": {"version": "0.6.0", "downloads": {"linux-deb-amd64": ")" +
                        URL("/downloads/zel.deb") + R"("}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIndex(c.index);
    in_.lookup = programs(c.programs);
    in_.os = c.os;
    in_.arch = c.arch;
    // The user gets the same two lines whatever the reason, and the run counts as a success, since
    // Run is called without a result.
    EXPECT_EQ(Run(), "zel 0.6.0 is available (this is 0.5.0).\nGet it from " + URL("/downloads") + "\n");
  }
  // The refusal comes before any package request, not after a download that is then thrown away.
  EXPECT_EQ(package_requests_, 0);
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

TEST_F(RunUpdateTest, OtherPlatformsGetTheirMessages) {
  Publish("zel.deb");
  // Only the system changes: dpkg is still found and the deb entry is still published, so the
  // messages depend on the system and not on what could be downloaded.
  in_.os = "darwin";
  EXPECT_EQ(Run(),
            "zel 0.6.0 is available (this is 0.5.0).\nOn macOS zel comes with the ZEL desktop app. Open ZEL and press "
            "Update, or get it from " +
                URL("/downloads") + "\n");
  in_.os = "windows";
  EXPECT_EQ(Run(), "zel 0.6.0 is available (this is 0.5.0).\nDownload zel-cli-windows.zip from " + URL("/downloads") +
                       " and run install.bat from it.\n");
  EXPECT_EQ(package_requests_, 0);
}

TEST_F(RunUpdateTest, IndexFailuresAreErrors) {
  struct Case {
    const char* name;
    std::string index;
    int status;
    std::string want;
  };
  // A missing version is treated like a missing entry. A downloads member of the wrong type fails
  // the whole run here although the version is readable, whereas `version --check` accepts such an
  // index.
  const Case cases[] = {
      {"not found", "{}", 404, "could not check for updates: " + URL("/downloads/latest.json") + " returned HTTP 404"},
      {"no entry", R"({"components": {}})", 200, "could not check for updates: no zel-cli entry published"},
      {"empty version", R"({"components": {"zel-cli": {"downloads": {}}}})", 200,
       "could not check for updates: no zel-cli entry published"},
      {"downloads of the wrong type", R"({"components": {"zel-cli": {"version": "0.6", "downloads": []}}})", 200,
       "could not check for updates: json: cannot decode array into field \"components.downloads\" of type "
       "map[string]string"},
      {"not JSON", "<html>", 200, "could not check for updates: invalid character '<' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIndex(c.index, c.status);
    Result<void> r;
    // Nothing is printed because the index is read before the line about the available version.
    // Passing r keeps Run from reporting the expected failure as its own.
    EXPECT_EQ(Run(&r), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(RunUpdateTest, FailedDownloadsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string url;
    std::string digest;
    std::string want;
  };
  // Sixty-four zeros have the form of a digest, so this case gets past the check that turns away
  // 63 or 65 digits and fails only when the downloaded bytes are hashed.
  const Case cases[] = {
      {"digest mismatch", URL("/downloads/zel.deb"), std::string(64, '0'),
       "could not download the update: the download does not match its published checksum"},
      {"not found", URL("/downloads/gone/zel.deb"), kDigest,
       "could not download the update: " + URL("/downloads/gone/zel.deb") + " returned HTTP 404"},
      // The redirect's target is the real package: following it would succeed.
      {"redirect", URL("/downloads/moved/zel.deb"), kDigest,
       "could not download the update: " + URL("/downloads/moved/zel.deb") + " returned HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIndex(indexText("0.6.0", "linux-deb-amd64", c.url, c.digest));
    Result<void> r;
    // The first line is written before the download starts, so it stays on the output when the
    // download fails, with no install command after it.
    EXPECT_EQ(Run(&r), "zel 0.6.0 is available (this is 0.5.0).\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Checked within the loop, so that each kind of failure has to remove its own directory.
    EXPECT_TRUE(DirEntries(TmpDir()).empty());
  }
  // One request for each of the three cases: a failed download is not tried again, and a followed
  // redirect would have made it four.
  EXPECT_EQ(package_requests_, 3);
}

}  // namespace
}  // namespace zel::update
