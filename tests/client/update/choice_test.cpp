// The pure decisions of the update: names, digests, trusted addresses, the
// package kind and the PATH lookup.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "base/fs.h"
#include "base/look_path.h"
#include "client/update/download.h"
#include "client/update/update.h"
#include "client/update/update_fixture.h"

namespace zel::update {
namespace {

TEST(DownloadFileName, TakesTheLastElement) {
  EXPECT_EQ(downloadFileName("https://h/downloads/zel_0.6.0_amd64.deb"), "zel_0.6.0_amd64.deb");
  // Trailing slashes are dropped before the last element is cut out, so "zel.rpm///" gives
  // "zel.rpm" and not an empty name.
  EXPECT_EQ(downloadFileName("https://h/downloads/v0.6/zel.rpm///"), "zel.rpm");
  // The quote comes back untouched: the function does no shell escaping, so code that puts the
  // name into a command line has to quote it there.
  EXPECT_EQ(downloadFileName("https://h/downloads/it's.deb"), "it's.deb");
  EXPECT_EQ(downloadFileName("plain"), "plain");
}

TEST(ValidDigest, ExactlySixtyFourLowerCaseHexDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(validDigest(good));
  EXPECT_TRUE(validDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validDigest(""));
  EXPECT_FALSE(validDigest(std::string(63, 'a')));
  EXPECT_FALSE(validDigest(std::string(65, 'a')));
  EXPECT_FALSE(validDigest(std::string(64, 'A')));
  // This string has the right length of 64, so only the check of the characters can refuse it.
  EXPECT_FALSE(validDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(validDigest(good + "\n"));
  EXPECT_FALSE(validDigest("\n" + good));
  // 32 digits, a newline and 31 digits make 64 characters again. A check by length, or one that
  // looks only at the ends, would let this through.
  EXPECT_FALSE(validDigest(good.substr(0, 32) + "\n" + good.substr(0, 31)));
}

TEST(TrustedDownload, OnlyBelowTheDownloadsPage) {
  const std::string page = "https://zel.example.com/downloads";
  EXPECT_TRUE(isTrustedDownload("https://zel.example.com/downloads/zel.deb", page));
  EXPECT_TRUE(isTrustedDownload("https://zel.example.com/downloads/0.6/zel.deb", page));
  // The page must match as a whole path element: "/downloads-evil/" starts with the same text as
  // the page but is not below it, and the page itself, with nothing after it, names no package.
  // The scheme must match too, including its case.
  for (const char* url :
       {"https://zel.example.com/downloads", "https://zel.example.com/downloads-evil/zel.deb",
        "https://zel.example.com.evil.net/downloads/zel.deb", "http://zel.example.com/downloads/x",
        "https://evil.net/downloads/zel.deb", "HTTPS://zel.example.com/downloads/x", "",
        // Out of the page through dot segments, written plainly or encoded, or through
        // separators some servers take.
        "https://zel.example.com/downloads/../../uploads/evil.deb", "https://zel.example.com/downloads/..",
        "https://zel.example.com/downloads/%2e%2E/up/e.deb", "https://zel.example.com/downloads/.%2e/up/e.deb",
        "https://zel.example.com/downloads/..%2Fup/e.deb", "https://zel.example.com/downloads/..\\up\\e.deb",
        "zel.example.com/downloads/x"}) {
    EXPECT_FALSE(isTrustedDownload(url, page)) << url;
  }
  // Dot segments that stay below the page resolve to the address fetched.
  struct Case {
    const char *in, *want;
  };
  // The check applies to the resolved path, not to the text as written: "/x/../downloads/zel.deb"
  // starts outside the page but resolves into it and is accepted. Only the path is resolved, so
  // the dots in "?x=../..#f" stay as they are.
  for (const Case& c :
       {Case{"https://zel.example.com/downloads/0.6/../zel.deb", "https://zel.example.com/downloads/zel.deb"},
        Case{"https://zel.example.com/downloads/./a/./zel.deb?x=../..#f",
             "https://zel.example.com/downloads/a/zel.deb?x=../..#f"},
        Case{"https://zel.example.com/x/../downloads/zel.deb", "https://zel.example.com/downloads/zel.deb"}}) {
    EXPECT_EQ(trustedDownloadURL(c.in, page), std::optional<std::string>(c.want)) << c.in;
  }
}

// A lookup that finds exactly these programs.
ProgramLookup fakeLookup(std::set<std::string> present) {
  // The set is captured by value, since the lookup is used after fakeLookup has returned and its
  // parameter is gone.
  return [present](std::string_view name) -> Result<std::string> {
    if (present.count(std::string(name))) return "/usr/bin/" + std::string(name);
    return Fail(Error::New("not found"));
  };
}

TEST(LinuxPackage, FirstProgramFoundDecides) {
  struct Case {
    std::set<std::string> present;
    const char* key;
    const char* installer;
  };
  // Each row drops the program that decided an earlier one, which pins the order dpkg, dnf, yum,
  // rpm. The last three share one key and differ only in the installer command.
  const Case cases[] = {
      {{"dpkg", "dnf", "yum", "rpm"}, "linux-deb-amd64", "sudo apt install"},
      {{"dpkg", "rpm"}, "linux-deb-amd64", "sudo apt install"},
      {{"dnf", "yum", "rpm"}, "linux-rpm-x86_64", "sudo dnf install"},
      {{"yum", "rpm"}, "linux-rpm-x86_64", "sudo yum install"},
      {{"rpm"}, "linux-rpm-x86_64", "sudo rpm -U"},
  };
  for (const Case& c : cases) {
    auto choice = linuxPackage(fakeLookup(c.present));
    ASSERT_TRUE(choice) << c.installer;
    EXPECT_EQ(choice->key, c.key);
    EXPECT_EQ(choice->installer, c.installer);
  }
  // The command shown for deb packages uses apt, yet apt alone does not select them; dpkg has to
  // be found.
  EXPECT_FALSE(linuxPackage(fakeLookup({"apt", "zypper"})));
}

TEST(LookPath, FindsExecutableFilesInPathOrder) {
  auto a = TempDir::Create("zel-path-a-");
  auto b = TempDir::Create("zel-path-b-");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WriteFile(a->Path() + "/rpm", "", 0644));       // not executable
  // A directory with mode 0755 has its execute bits set, so testing the permission alone would
  // wrongly find dnf here.
  ASSERT_EQ(::mkdir((a->Path() + "/dnf").c_str(), 0755), 0);  // a directory
  ASSERT_TRUE(WriteFile(b->Path() + "/rpm", "", 0755));
  ASSERT_TRUE(WriteFile(b->Path() + "/dnf", "", 0755));
  ASSERT_TRUE(WriteFile(a->Path() + "/yum", "", 0755));
  ASSERT_TRUE(WriteFile(b->Path() + "/yum", "", 0755));

  ScopedEnv env;
  // The leading colon and the double colon create empty PATH elements, which must not end the
  // search before both directories were tried.
  env.Set("PATH", ":" + a->Path() + "::" + b->Path());
  EXPECT_EQ(LookPath("rpm").value_or(""), b->Path() + "/rpm");
  EXPECT_EQ(LookPath("dnf").value_or(""), b->Path() + "/dnf");
  EXPECT_EQ(LookPath("yum").value_or(""), a->Path() + "/yum");
  auto missing = LookPath("dpkg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"dpkg\": executable file not found in $PATH");

  // With the real lookup, dnf exists only in the second directory and yum already in the first,
  // yet dnf wins: the order of programs counts before the order of directories.
  auto choice = linuxPackage(LookPath);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->installer, "sudo dnf install");

  env.Set("PATH", "");
  EXPECT_FALSE(LookPath("yum"));
  EXPECT_FALSE(linuxPackage(LookPath));
}

}  // namespace
}  // namespace zel::update
