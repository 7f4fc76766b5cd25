#include "proc_cpu.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zel::bench {
namespace {

struct ProcTimes {
  long own = 0, reaped = 0, ppid = 0;  // clock ticks: utime+stime, cutime+cstime
};

bool ReadStat(int pid, ProcTimes& t) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  // The command name may hold spaces and parentheses: fields count from
  // the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return false;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> field((std::istream_iterator<std::string>(in)), std::istream_iterator<std::string>());
  // field[0] is the state (field 3 of stat(5)): ppid is 4, utime..cstime 14..17.
  if (field.size() < 15) return false;
  t.ppid = std::atol(field[1].c_str());
  t.own = std::atol(field[11].c_str()) + std::atol(field[12].c_str());
  t.reaped = std::atol(field[13].c_str()) + std::atol(field[14].c_str());
  return true;
}

}  // namespace

double CpuSeconds(int pid, bool tree) {
  ProcTimes t;
  if (pid <= 0 || !ReadStat(pid, t)) return 0;
  long ticks = t.own + (tree ? t.reaped : 0);
  if (tree) {
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        int child = std::atoi(e->d_name);
        ProcTimes c;
        if (child > 0 && child != pid && ReadStat(child, c) && c.ppid == pid) ticks += c.own;
      }
      ::closedir(d);
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace zel::bench
