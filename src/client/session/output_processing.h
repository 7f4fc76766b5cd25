#pragma once
// A terminal's output processing (the c_oflag part of its mode), for output
// that reaches the user without passing through the terminal: the child of a
// recorded launch writes its standard output and error into a pipe, and what
// the kernel would have done to those bytes on the child's terminal is done
// here, in the terminal's mode at the moment they are read.

#include <termios.h>

#include <string>
#include <string_view>

namespace zel::session {

class OutputProcessing {
 public:
  // True when the mode leaves output as it is (OPOST off: ssh's raw mode).
  static bool Transparent(const termios& mode) { return (mode.c_oflag & OPOST) == 0; }

  // Appends data to out as a terminal in this mode passes it on, as Linux's
  // line discipline does: ONLCR, OCRNL, ONOCR, ONLRET, OLCUC and tab
  // expansion (TABDLY == XTABS). Column-dependent rules (ONOCR, tabs) follow
  // the column this object has counted over the bytes given to it; echo of
  // typed input, which moves the terminal's own column, is not seen here.
  // Every byte becomes at most 8 bytes (a tab expanded at column 0).
  void Append(const termios& mode, std::string_view data, std::string& out);

 private:
  unsigned column_ = 0;
};

}  // namespace zel::session
