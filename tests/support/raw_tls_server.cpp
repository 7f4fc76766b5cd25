/*
 * Accepts TLS connections and lets a handler write raw bytes to them. One thread accepts, and each
 * connection gets its own worker, which does the handshake, reads the request headers and calls
 * the handler once. All of them watch stop_: the accept loop between polls, a handler through
 * Conn. Handlers may run at the same time, so state they share needs its own locking.
 */
#include "support/raw_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/loopback.h"

namespace zel::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "RawTlsServer: %s failed\n", what);
  std::abort();
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool RawTlsServer::Conn::Write(std::string_view bytes) {
  // The flag is read once per call, before sending; a handler that loops over Write ends at the
  // next call.
  if (Stopping()) return false;
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawTlsServer::RawTlsServer(const TestPKI& pki, Handler handler) : handler_(std::move(handler)) {
  // A peer that hangs up mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, pki.CertFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    die("TLS context");
  }
  ctx_ = ctx;

  LoopbackSocket listener = BindLoopback();
  if (!listener.fd.Valid()) die("listening on 127.0.0.1");
  listen_fd_ = listener.fd.Release();
  port_ = listener.port;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

RawTlsServer::~RawTlsServer() {
  // The accept thread is joined first, so no worker can be added once the list is taken. The
  // socket and TLS context are released last because the threads use them until they end.
  stop_ = true;
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RawTlsServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RawTlsServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawTlsServer::serve(int fd) {
  // A client that stops reading makes writes fail after a while instead of
  // blocking the server's shutdown.
  setTimeouts(fd, 2);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Conn conn;
    conn.ssl_ = ssl;
    conn.stop_ = &stop_;
    char buf[4096];
    // Stops at the blank line after the headers or once 65536 bytes are reached; since the size is
    // checked before each read, up to 65535 + 4096 = 69631 bytes can be held. If reading fails
    // earlier, the handler still runs with what arrived.
    while (conn.request_.find("\r\n\r\n") == std::string::npos && conn.request_.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      conn.request_.append(buf, static_cast<std::size_t>(n));
    }
    handler_(conn);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace zel::testing
