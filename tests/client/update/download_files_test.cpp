// The files a download leaves: the package 0644 in a 0755 directory whatever
// the process's file-creation mask, and a last address element that names
// no new file ("..") fails without leaving anything behind.

#include <sys/stat.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/update/download.h"
#include "client/update/update_fixture.h"

namespace zel::update {
namespace {

constexpr const char* kBody = "package bytes\n";

class DownloadFilesTest : public HttpsTest {
 protected:
  void SetUp() override {
    auto serve = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    };
    server_.server().Get("/downloads/zel.deb", serve);
    server_.server().Get(R"(/downloads/\.\.)", serve);  // the path is sent as written
    StartServer();
  }
  static std::string Digest() { return crypto::Sha256Hex(AsBytes(std::string_view(kBody))); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(DownloadFilesTest, ModesDoNotDependOnTheUmask) {
  mode_t old = ::umask(077);
  auto path = downloadPackage(URL("/downloads/zel.deb"), Digest(), std::chrono::seconds(20));
  ::umask(old);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(Mode(*path), 0644u);
  EXPECT_EQ(Mode(std::filesystem::path(*path).parent_path().string()), 0755u);
  EXPECT_EQ(ReadFile(*path).value_or(""), kBody);
}

TEST_F(DownloadFilesTest, NameThatIsNoNewFileFailsAndLeavesNothing) {
  // The address ends in "..": the file would be the download directory's
  // parent, which exists; creating it must fail, not write through it.
  auto path = downloadPackage(URL("/downloads/.."), Digest(), std::chrono::seconds(20));
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Text().starts_with("open " + TmpDir() + "/zel-update-")) << path.error().Text();
  EXPECT_TRUE(path.error().Text().ends_with("/..: File exists")) << path.error().Text();
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
}

}  // namespace
}  // namespace zel::update
