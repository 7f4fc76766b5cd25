#pragma once
// CPU time used by processes, from /proc/PID/stat and getrusage, for the
// cores a benchmark's servers and the benchmark itself used.

namespace zel::bench {

// CPU seconds (user and system) of process `pid`; with `tree`, those of its
// children too: the live ones, and those it has reaped. 0 when it is gone.
double CpuSeconds(int pid, bool tree);

// CPU seconds of this process, all its threads.
double SelfCpuSeconds();

}  // namespace zel::bench
