#pragma once
// A TLS server on 127.0.0.1 and a free port that answers every connection
// with whatever bytes its handler writes: broken HTTP, bodies that never
// end, lengths that lie. For tests of clients facing misbehaving servers.
// The destructor stops the server, ends the handlers' writes and joins.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace zel::testing {

class RawTlsServer {
 public:
  class Conn {
   public:
    // The request line and headers as received.
    const std::string& Request() const { return request_; }
    // False once the peer has gone (or stopped reading for a while) or the
    // server is stopping.
    bool Write(std::string_view bytes);
    bool Stopping() const { return stop_->load(); }

   private:
    friend class RawTlsServer;
    void* ssl_ = nullptr;
    std::string request_;
    const std::atomic<bool>* stop_ = nullptr;
  };
  using Handler = std::function<void(Conn&)>;

  RawTlsServer(const TestPKI& pki, Handler handler);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", no trailing slash.
  std::string URL() const;
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  void* ctx_ = nullptr;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace zel::testing
