/*
 * Walks the bytes one at a time, keeping a running column, and rewrites newlines, carriage
 * returns, tabs and letter case as the mode's flags ask. The column lives in the object, so a line
 * split over two calls is still counted as one.
 */
#include "client/session/output_processing.h"

namespace zel::session {
namespace {

// The line discipline's character classes: controls (which take no column)
// are 0-31 and 127, and every other byte takes one; lower-case letters, for
// OLCUC, are a-z and the Latin-1 ones, 223-246 and 248-255.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
unsigned char upper(unsigned char c) {
  bool lower = (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7);
  return lower ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

}  // namespace

void OutputProcessing::Append(const termios& mode, std::string_view data, std::string& out) {
  // Bytes passed on here are not counted, so the column stays where it was.
  if (Transparent(mode)) {
    out.append(data);
    return;
  }
  const tcflag_t o = mode.c_oflag;
  const bool utf8 = (mode.c_iflag & IUTF8) != 0;
  out.reserve(out.size() + data.size());
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        if ((o & ONLRET) != 0) column_ = 0;
        if ((o & ONLCR) != 0) {
          column_ = 0;
          out += "\r\n";
          continue;
        }
        break;
      case '\r':
        if ((o & ONOCR) != 0 && column_ == 0) continue;
        if ((o & OCRNL) != 0) {
          // The new newline leaves the switch here, so ONLCR does not turn it into "\r\n".
          c = '\n';
          if ((o & ONLRET) != 0) column_ = 0;
          break;
        }
        column_ = 0;
        break;
      case '\t': {
        // Distance to the next multiple of 8: column 5 gives 3 spaces, column 8 gives 8.
        unsigned spaces = 8 - (column_ & 7);
        column_ += spaces;
        if ((o & TABDLY) == XTABS) {
          out.append(spaces, ' ');
          continue;
        }
        break;
      }
      case '\b':
        if (column_ > 0) --column_;
        break;
      default:
        if (!isControl(c)) {
          if ((o & OLCUC) != 0) c = upper(c);
          // UTF-8 continuation bytes take no column: a two-byte letter counts once.
          if (!(utf8 && (c & 0xC0) == 0x80)) ++column_;
        }
        break;
    }
    out += static_cast<char>(c);
  }
}

}  // namespace zel::session
