// The poll answer served by cpp-httplib, the alternative to libmicrohttpd
// that bench/gateway_vs_nginx.sh measures: one file's bytes answered on
// every GET, from a pool of THREADS threads, the count zel-gateway's
// configuration gives its own server.
//
//   zel_httplib_serve FILE THREADS
//
// Listens on a free loopback port and prints "listening http://127.0.0.1:PORT".

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE THREADS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string body = text.str();
  const auto threads = static_cast<size_t>(std::strtoul(argv[2], nullptr, 10));

  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Its default closes a kept-alive connection after 5 requests; the
  // others keep theirs open.
  server.set_keep_alive_max_count(1000000);
  // Without it small answers wait for the delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.Get(R"(/.*)",
             [&body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
