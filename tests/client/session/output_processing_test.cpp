#include "client/session/output_processing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "client/session/pty.h"

namespace zel::session {
namespace {

// What the kernel makes of data written to a terminal in the given mode:
// written to a fresh pseudo-terminal's slave, read back from its master.
std::string ThroughKernel(const termios& mode, const std::string& data) {
  auto pty = OpenPty(&mode, nullptr);
  EXPECT_TRUE(pty.has_value());
  if (!pty) return {};
  EXPECT_EQ(::write(pty->slave.Get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  pty->slave.Reset();  // the master then reads EIO once everything is out
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{pty->master.Get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(pty->master.Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

termios Mode(tcflag_t oflag, tcflag_t iflag = 0) {
  termios t{};
  ::cfmakeraw(&t);
  t.c_oflag = oflag;
  t.c_iflag = iflag;
  return t;
}

std::string Quoted(const std::string& s) {
  std::string q;
  for (unsigned char c : s) {
    char b[8];
    std::snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    q += b;
  }
  return q;
}

// Every rule, alone and together, against the kernel's own line discipline:
// the same bytes come out, whether given in one piece or in two.
TEST(OutputProcessingTest, DoesWhatTheKernelDoes) {
  const tcflag_t modes[] = {
      OPOST,
      OPOST | ONLCR,
      OPOST | OCRNL,
      OPOST | ONOCR,
      OPOST | ONLRET,
      OPOST | OCRNL | ONLRET,
      OPOST | ONOCR | ONLCR,
      OPOST | XTABS,
      OPOST | ONLCR | XTABS,
      OPOST | OLCUC,
      OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OLCUC | XTABS,
      ONLCR | OCRNL | OLCUC | XTABS,  // no OPOST: nothing happens
  };
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::string inputs[] = {
      "line\nnext\r\nthird\r\rfourth\n",          "\r\rstart\rat column zero\n\r",
      "a\tbc\tdef\t\tx\bb\b\b\t|\n\tindent\r\t|", "h\xC3\xA9llo\t\xE2\x94\x80\xE2\x94\x80\t|\xF0\x9F\x98\x80\t|\n",
      "\x1b[31mred\x1b[0m\tplain\x7f\t\x85\t|",   all_bytes,
  };
  for (tcflag_t oflag : modes) {
    for (tcflag_t iflag : {tcflag_t{0}, tcflag_t{IUTF8}}) {
      termios mode = Mode(oflag, iflag);
      for (const std::string& in : inputs) {
        SCOPED_TRACE(::testing::Message()
                     << "oflag " << std::oct << oflag << " iflag " << iflag << " input " << Quoted(in));
        std::string want = ThroughKernel(mode, in);
        OutputProcessing whole;
        std::string got;
        whole.Append(mode, in, got);
        EXPECT_EQ(Quoted(got), Quoted(want));

        OutputProcessing split;
        std::string pieces;
        split.Append(mode, in.substr(0, in.size() / 2), pieces);
        split.Append(mode, in.substr(in.size() / 2), pieces);
        EXPECT_EQ(Quoted(pieces), Quoted(want));
      }
    }
  }
}

TEST(OutputProcessingTest, RawModeIsTransparentAndAGrowthOfEightIsTheMost) {
  EXPECT_TRUE(OutputProcessing::Transparent(Mode(ONLCR | XTABS)));
  EXPECT_FALSE(OutputProcessing::Transparent(Mode(OPOST)));

  OutputProcessing p;
  std::string out;
  p.Append(Mode(OPOST | ONLCR | XTABS), std::string(100, '\t'), out);
  EXPECT_EQ(out, std::string(800, ' '));
}

}  // namespace
}  // namespace zel::session
