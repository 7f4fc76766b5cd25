// The fallback lines the enroll command prints about the device key.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/cli/enroll.h"
#include "client/device/fallback.h"
#include "client/device/home.h"
#include "client/device/signer.h"

namespace zel::device {
namespace {

using testing::Capture;
using testing::KeyHomeTest;

// A signer with a chosen fallback reason and source.
class FakeSigner : public DeviceSigner {
 public:
  // The reason and the source are the two values a test can choose; the other methods return fixed
  // or empty values that just satisfy the interface.
  FakeSigner(std::string reason, protocol::KeySource source) : reason_(std::move(reason)), source_(source) {}
  Result<Bytes> Attest() const override { return Bytes{}; }
  std::string FallbackReason() const override { return reason_; }
  std::string KeyID() const override { return std::string(64, '0'); }
  protocol::KeyType KeyType() const override { return protocol::KeyTypeP256; }
  PublicKeyValue PublicKey() const override { return {}; }
  Bytes PublicKeyBytes() const override { return {}; }
  Result<Bytes> Sign(std::span<const std::uint8_t>) const override { return Bytes{}; }
  protocol::KeySource Source() const override { return source_; }

 private:
  std::string reason_;
  protocol::KeySource source_;
};

// The expected text comes from FallbackWarning itself, so the tests pin the layout around a
// warning and not its wording.
const std::string kPlatformWarning(FallbackWarning("platform"));
const std::string kChipWarning(FallbackWarning("tpm_create_failed"));

using PrintFallbackTest = KeyHomeTest;

TEST_F(PrintFallbackTest, LinesForEachKindOfReason) {
  // A known reason gives two lines, the raw reason word and then its warning.
  EXPECT_EQ(Capture([](std::FILE* f) { cli::printFallback(FakeSigner("platform", protocol::KeySourceSoftware), f); }),
            std::string("  Key fallback: platform\n  Warning: ") + kPlatformWarning + "\n");

  std::string chip =
      Capture([](std::FILE* f) { cli::printFallback(FakeSigner("chip_available", protocol::KeySourceSoftware), f); });
  // Of the reasons tried here, chip_available alone gets a third line: a usable chip makes moving
  // the key possible, and the line names the cost of doing so.
  EXPECT_EQ(chip, "  Key fallback: chip_available\n  Warning: " + std::string(FallbackWarning("chip_available")) +
                      "\n  To move the key now: zel enroll --force (this device cannot connect until an admin "
                      "approves it again)\n");

  // A reason without a warning text still prints both lines, so the word is not lost and the
  // second line ends after the space.
  EXPECT_EQ(Capture([](std::FILE* f) { cli::printFallback(FakeSigner("odd", protocol::KeySourceSoftware), f); }),
            "  Key fallback: odd\n  Warning: \n");
}

// An empty reason means there was no fallback to report. The note then needs two things at once, a
// TPM source and a file at KeyPath(), and the three calls below vary one of them at a time.
TEST_F(PrintFallbackTest, EmptyReasonGivesTheAdviceOnlyForAChipKeyBesideAFileKey) {
  auto print = [](protocol::KeySource src) {
    return Capture([src](std::FILE* f) { cli::printFallback(FakeSigner("", src), f); });
  };
  EXPECT_EQ(print(protocol::KeySourceTPM), "") << "no file key";
  // The content is no valid key, so the mere presence of the file has to be enough for the note.
  Put(KeyPath(), "any content");
  EXPECT_EQ(
      print(protocol::KeySourceTPM),
      std::string("  Note: ") + adviseOnStuckDevice(401, "device not registered", protocol::KeySourceTPM, true) + "\n");
  // The file is still there, so only the software source can silence the note.
  EXPECT_EQ(print(protocol::KeySourceSoftware), "");
}

TEST(ReportChipError, LinesOnlyForAChipErrorAnywhereInTheChain) {
  // The chip error sits under two wraps, so a check of the outermost error alone would miss it.
  // Neither the wrap texts nor the inner cause may show up in the output.
  Error deep =
      NewChipUnavailableError("tpm_create_failed", Error::New("tpm says no")).Wrap("create device key").Wrap("outer");
  EXPECT_EQ(Capture([&](std::FILE* f) { cli::reportChipError(deep, f); }),
            "  Key fallback: tpm_create_failed\n  Warning: " + kChipWarning + "\n");
  EXPECT_EQ(Capture([](std::FILE* f) { cli::reportChipError(Error::New("plain").Wrap("wrapped"), f); }), "");
  // Here the chip error is the outermost one, and its reason has no warning text.
  EXPECT_EQ(Capture([](std::FILE* f) { cli::reportChipError(NewChipUnavailableError("weird", Error::New("x")), f); }),
            "  Key fallback: weird\n  Warning: \n");
}

}  // namespace
}  // namespace zel::device
