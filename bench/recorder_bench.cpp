// The recorder's per-chunk cost, without a terminal: escaping a chunk of
// output as a JSON string, and appending whole event lines to a cast file.
// Inputs are 32 KiB, the largest chunk the relay hands over: base64 lines,
// coloured terminal text (an escape every few dozen bytes) and non-ASCII
// text (box drawing and accented letters between ASCII words).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/recorder/recorder.h"
#include "json/writer.h"

namespace {

constexpr size_t kChunk = 32 * 1024;

std::string repeatTo(const std::string& unit) {
  std::string s;
  while (s.size() < kChunk) s += unit;
  s.resize(kChunk);
  return s;
}

std::string Base64Lines() {
  return repeatTo("QmFzZTY0IHRleHQgYXMgYmFzZTY0IHByaW50cyBpdCwgc2l4dHkgc2l4IGNoYXJhY3RlcnMgb2Yg+/dGV4dC4=\r\n");
}
std::string ColouredText() {
  return repeatTo("\x1b[32msrc/session/launch_relay.cpp\x1b[0m: compiled in 0.42s, 0 warnings\r\n");
}
std::string UnicodeText() {
  return repeatTo("\xe2\x94\x82 caf\xc3\xa9 na\xc3\xafve \xe2\x94\x80\xe2\x94\x80 r\xc3\xa9sum\xc3\xa9\r\n");
}

void escapeBench(benchmark::State& state, const std::string& in) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    zel::json::AppendString(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Escape_Base64(benchmark::State& state) { escapeBench(state, Base64Lines()); }
void BM_Escape_Coloured(benchmark::State& state) { escapeBench(state, ColouredText()); }
void BM_Escape_Unicode(benchmark::State& state) { escapeBench(state, UnicodeText()); }
BENCHMARK(BM_Escape_Base64);
BENCHMARK(BM_Escape_Coloured);
BENCHMARK(BM_Escape_Unicode);

// Whole events into a real cast file (page cache; cut back now and then so
// that the disk does not fill).
void BM_WriteEvent_Coloured(benchmark::State& state) {
  char tmpl[] = "/tmp/zel-recorder-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  zel::recorder::SessionMeta meta{
      "bench", "alice", "db1", "dev", "http://127.0.0.1:1", "bench", "2026-01-02T03:04:05Z"};
  auto rec = zel::recorder::NewRecorder(80, 24, meta);
  if (!rec) {
    state.SkipWithError("cannot create the cast file");
    return;
  }
  std::string chunk = ColouredText();
  size_t written = 0;
  for (auto _ : state) {
    if (!(*rec)->writeEvent("o", chunk)) {
      state.SkipWithError("write failed");
      break;
    }
    if ((written += chunk.size()) > (size_t{256} << 20)) {
      state.PauseTiming();
      (void)::truncate((*rec)->Path().c_str(), 0);
      written = 0;
      state.ResumeTiming();
    }
  }
  (void)(*rec)->Close();
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_WriteEvent_Coloured);

}  // namespace
