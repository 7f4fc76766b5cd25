#include "server/http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "protocol/records.h"
#include "server/http/address_share.h"
#include "server/http/deadlines.h"
#include "server/http/listen_socket.h"
#include "server/http/request_log.h"
#include "server/http/router.h"
#include "server/http/write_pool.h"

namespace zel::server::http {

// Shared with the library's callbacks.
struct Server::State {
  const Router* router = nullptr;
  std::unique_ptr<Router> owned;  // for a server of one handler
  std::size_t max_body = 0;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<Deadlines> deadlines;
  std::unique_ptr<AddressShare> share;
  std::unique_ptr<WritePool> writes;
  std::unique_ptr<RequestLog> log;
  // Guards in_flight, which pool threads change and Stop waits on.
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;  // requests begun and not yet completed
  bool stopped = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Per-request state, from the first call of the access handler to the
// completion notice.
struct Call {
  Clock::time_point start = Clock::now();
  Request head;  // method, path, peer, headers and query
  Router::Match match;
  std::size_t limit = 0;
  std::optional<Clock::time_point> deadline;
  std::size_t received = 0;
  std::string body;
  std::unique_ptr<BodySink> sink;
  bool sink_failed = false;
  bool too_large = false;
  bool answered = false;
  // A write handed to the write pool: its answer, once made.
  bool suspended = false;
  std::optional<Response> ready;
};

// The client's address as text without its port, or "?" when the library has none or the family is
// neither IPv4 nor IPv6.
std::string PeerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, hence offset 12. Printing it alone gives a
      // client the same text on IPv4 and dual-stack sockets.
      inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf[0] != 0 ? buf : "?";
}

ssize_t ReadStream(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  auto n = (*static_cast<BodySource*>(cls))(pos, std::span<char>(buf, max));
  if (!n) {
    // The status has gone out already: all that is left is to cut the
    // connection, so that the client sees a body cut short.
    log::Printf("http: streamed answer at byte %llu: %s", static_cast<unsigned long long>(pos),
                n.error().Text().c_str());
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  if (*n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(std::min(*n, max));
}

void FreeStream(void* cls) { delete static_cast<BodySource*>(cls); }

MHD_Result Queue(MHD_Connection* c, Response& r) {
  MHD_Response* resp = nullptr;
  if (r.stream) {
    auto* source = new BodySource(std::move(r.stream));
    resp = MHD_create_response_from_callback(r.stream_size.value_or(MHD_SIZE_UNKNOWN), 32 * 1024, &ReadStream, source,
                                             &FreeStream);
    if (resp == nullptr) delete source;
  } else {
    resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) return MHD_NO;
  if (!r.content_type.empty()) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  // Every answer carries these once: the handler's or wrapper's own value
  // if it set one, else ours.
  auto has = [&](std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(),
                       [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  };
  if (!has("Cache-Control")) MHD_add_response_header(resp, "Cache-Control", "no-store");
  if (!has("X-Content-Type-Options")) MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers) MHD_add_response_header(resp, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned int>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

// Appends one pair to the vector in cls, for headers and query arguments alike. Repeated names are
// kept, an argument without a value becomes "", and MHD_YES asks for the next pair.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// What is kept of an open connection, from its opening to its closing.
struct Peer {
  Deadlines::Conn* watch = nullptr;  // in the deadline watch
  std::string client;                // as the share counts it
};

// The connection's entry in the deadline watch, or nullptr.
Deadlines::Conn* Watched(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  const auto* peer = info != nullptr ? static_cast<const Peer*>(info->socket_context) : nullptr;
  return peer != nullptr ? peer->watch : nullptr;
}

// Answers now and logs the answer; later calls for the request are ignored.
MHD_Result Answer(Server::State& st, MHD_Connection* c, Call& call, Response resp) {
  call.answered = true;
  if (st.deadlines) st.deadlines->Arrived(Watched(c));
  st.log->Write(call.head, resp, call.start);
  return Queue(c, resp);
}

Response TooLarge(const Call& call) {
  return ErrorResponse(413, Sprintf("request body larger than %zu bytes", call.limit));
}

// The request's head has arrived: find its route, and refuse what its
// limits refuse before any of the body is read.
MHD_Result Begin(Server::State& st, MHD_Connection* c, Call& call, const char* url, const char* method) {
  call.head.method = method != nullptr ? method : "";
  call.head.path = url != nullptr ? url : "";
  call.head.peer = PeerAddress(c);
  MHD_get_connection_values(c, MHD_HEADER_KIND, CollectHeader, &call.head.headers);
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CollectHeader, &call.head.query);
  call.match = st.router->Find(call.head.method, call.head.path);
  const Route* route = call.match.route;
  call.limit = route != nullptr && route->max_body != 0 ? route->max_body : st.max_body;
  std::optional<std::chrono::milliseconds> own_deadline;
  if (route != nullptr && route->body_deadline.count() > 0) {
    call.deadline = call.start + route->body_deadline;
    own_deadline = route->body_deadline;
  }
  if (st.deadlines) st.deadlines->HeadArrived(Watched(c), own_deadline);
  // A body announced as too large is refused before it is sent: answered at
  // once, the body is not read, and the connection closes.
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr && std::strtoull(length, nullptr, 10) > call.limit) return Answer(st, c, call, TooLarge(call));
  if (route != nullptr && route->stream_body) {
    Request head = call.head;
    head.params = call.match.params;
    head.route = call.match.label;
    auto opened = route->stream_body(head);
    if (!opened) return Answer(st, c, call, std::move(opened.error()));
    call.sink = std::move(*opened);
  }
  return MHD_YES;
}

MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* upload_data, std::size_t* upload_size, void** con_cls) {
  auto* st = static_cast<Server::State*>(cls);
  auto* call = static_cast<Call*>(*con_cls);
  if (call == nullptr) {
    call = new Call();
    *con_cls = call;
    {
      std::lock_guard lock(st->mu);
      ++st->in_flight;
    }
    return Begin(*st, c, *call, url, method);
  }
  if (call->suspended) {
    // Resumed: the write pool has made the answer.
    if (!call->ready) return MHD_YES;
    call->suspended = false;
    return Answer(*st, c, *call, std::move(*call->ready));
  }
  if (call->answered) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (call->deadline && Clock::now() > *call->deadline) {
    // Too slow: no answer, the connection is closed.
    st->log->Write(call->head, ErrorResponse(408, ""), call->start);
    return MHD_NO;
  }
  if (*upload_size != 0) {
    const std::string_view piece(upload_data, *upload_size);
    *upload_size = 0;
    call->received += piece.size();
    if (call->too_large || call->received > call->limit) {
      call->too_large = true;
      call->body.clear();
      call->sink.reset();
    } else if (call->sink) {
      if (!call->sink_failed && !call->sink->Write(piece)) call->sink_failed = true;
    } else {
      call->body.append(piece);
    }
    return MHD_YES;
  }

  if (call->too_large) return Answer(*st, c, *call, TooLarge(*call));
  // Whole: the handler's time is not the client's.
  if (st->deadlines) st->deadlines->Arrived(Watched(c));
  Request req = call->head;
  req.body = std::move(call->body);
  req.sink = call->sink.get();
  if (st->writes && req.method != "GET" && req.method != "HEAD") {
    if (!st->writes->Reserve()) {
      // Shed at once: a client told to come back is better served than
      // one whose answer arrives after it gave up.
      Response busy = ErrorResponse(503, "the Gateway is busy; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      return Answer(*st, c, *call, std::move(busy));
    }
    call->suspended = true;
    MHD_suspend_connection(c);
    st->writes->Run(
        [st, call, req = std::move(req)]() mutable { call->ready = st->router->Handle(std::move(req), call->match); },
        [c] { MHD_resume_connection(c); });
    return MHD_YES;
  }
  return Answer(*st, c, *call, st->router->Handle(std::move(req), call->match));
}

void Completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
  auto* st = static_cast<Server::State*>(cls);
  if (*con_cls == nullptr) return;  // no request began (the connection closed first)
  delete static_cast<Call*>(*con_cls);
  *con_cls = nullptr;
  if (st->deadlines) st->deadlines->Answered(Watched(c));
  std::lock_guard lock(st->mu);
  if (--st->in_flight == 0) st->idle.notify_all();
}

// A new connection, before the library takes it on: within its client's share?
MHD_Result Admit(void* cls, const sockaddr* addr, socklen_t) {
  auto* st = static_cast<Server::State*>(cls);
  return st->share->Admits(AddressShare::ClientOf(addr)) ? MHD_YES : MHD_NO;
}

// Opened and closed connections, for the share and the deadline watch.
void Connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* st = static_cast<Server::State*>(cls);
  if (!st->deadlines && !st->share) return;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* peer = new Peer();
    if (st->share) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      peer->client = AddressShare::ClientOf(info != nullptr ? info->client_addr : nullptr);
      st->share->Opened(peer->client);
    }
    if (st->deadlines) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) peer->watch = st->deadlines->Opened(info->connect_fd);
    }
    *socket_context = peer;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* peer = static_cast<Peer*>(*socket_context);
    if (peer == nullptr) return;
    if (st->share) st->share->Closed(peer->client);
    if (st->deadlines) st->deadlines->Closed(peer->watch);
    delete peer;
    *socket_context = nullptr;
  }
}

void LibraryLog(void*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string line = buf;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // A flood (connections refused over the limits, say) would make a line
  // each: a message is repeated at most once in a while, with its count.
  static std::mutex mu;
  static std::map<std::string, std::pair<std::chrono::steady_clock::time_point, unsigned long>> seen;
  constexpr auto kRepeatEvery = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  unsigned long suppressed = 0;
  {
    std::lock_guard lock(mu);
    auto it = seen.find(line);
    if (it != seen.end() && now - it->second.first < kRepeatEvery) {
      ++it->second.second;
      return;
    }
    if (it != seen.end()) suppressed = it->second.second;
    if (seen.size() >= 64) seen.clear();
    seen[line] = {now, 0};
  }
  if (suppressed > 0) {
    log::Printf("http: %s (and %lu more like it)", line.c_str(), suppressed);
  } else {
    log::Printf("http: %s", line.c_str());
  }
}

}  // namespace

// The first header of that name in any ASCII case, or nullptr. The pointer is into this request's
// headers and lasts only as long as they stay unchanged.
const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// Names match exactly and the first one wins; an absent argument and an empty one both give "".
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

Response ErrorResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = protocol::EncodeErrorBody({std::string(text)});
  return r;
}

bool IsLoopback(std::string_view host) { return net::IsLoopbackHost(host); }

Result<std::unique_ptr<Server>> Server::Start(const Options& options, Handler handler) {
  auto router = std::make_unique<Router>();
  router->Otherwise(std::move(handler));
  auto s = Start(options, *router);
  if (s) (*s)->state_->owned = std::move(router);
  return s;
}

Result<std::unique_ptr<Server>> Server::Start(const Options& options, const Router& router) {
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::make_unique<State>();
  s->state_->router = &router;
  s->state_->max_body = options.max_body;
  s->tls_ = !options.tls_cert_pem.empty() && !options.tls_key_pem.empty();
  if (s->tls_ && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return Fail(Error::New("this libmicrohttpd was built without TLS"));
  }
  bool v6 = false;
  ZEL_TRY_ASSIGN(auto fd, ListenSocket(options.host, options.port, s->port_, v6));

  unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  s->state_->log = std::make_unique<RequestLog>(options.log_successes);
  if (options.write_threads > 0) {
    flags |= MHD_ALLOW_SUSPEND_RESUME;
    s->state_->writes = std::make_unique<WritePool>(options.write_threads, options.write_queue);
  }
  if (v6) flags |= MHD_USE_IPv6;
  if (s->tls_) flags |= MHD_USE_TLS;
  s->state_->deadlines = std::make_unique<Deadlines>(options.first_request_timeout, options.request_timeout);
  if (!s->state_->deadlines->active()) s->state_->deadlines.reset();
  std::vector<MHD_OptionItem> opts = {
      // The logger goes first, so that messages about the other options reach it.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LibraryLog), nullptr},
      {MHD_OPTION_LISTEN_SOCKET, fd.Get(), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, options.max_connections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.connection_timeout.count()), nullptr},
      // Headers and the read buffer live in this; bodies are copied out.
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), s->state_.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Connection), s->state_.get()},
  };
  // A pool of one is no pool: the library says so in a warning at each
  // start, and serves from its one internal thread all the same.
  if (options.threads > 1) opts.push_back({MHD_OPTION_THREAD_POOL_SIZE, options.threads, nullptr});
  if (options.max_connections_per_address > 0) {
    s->state_->share = std::make_unique<AddressShare>(options.max_connections_per_address);
  }
  if (s->tls_) {
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.tls_cert_pem.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.tls_key_pem.c_str())});
    if (!options.tls_priorities.empty()) {
      opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(options.tls_priorities.c_str())});
    }
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  s->state_->daemon = MHD_start_daemon(flags, 0, s->state_->share ? &Admit : nullptr, s->state_.get(), &Access,
                                       s->state_.get(), MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
  if (s->state_->daemon == nullptr) {
    return Fail(Error::New(s->tls_ ? "start HTTPS server: refused (check the TLS certificate, key and priorities)"
                                   : "start HTTP server: refused"));
  }
  fd.Release();  // the daemon owns it now
  return s;
}

void Server::Stop(std::chrono::milliseconds grace) {
  if (!state_ || state_->stopped || state_->daemon == nullptr) return;
  state_->stopped = true;
  // Quiescing hands the listening socket back, but the library's threads
  // take it out of their epoll sets on their own time: it is closed only
  // once they are gone, or a new descriptor could take its number while
  // they still act on it.
  MHD_socket listen_fd = MHD_quiesce_daemon(state_->daemon);
  {
    std::unique_lock lock(state_->mu);
    state_->idle.wait_for(lock, grace, [&] { return state_->in_flight == 0; });
  }
  // Every write handed over is finished and its connection resumed while
  // the library can still take it back.
  if (state_->writes) state_->writes->Stop();
  MHD_stop_daemon(state_->daemon);
  state_->daemon = nullptr;
  // The library can call back no more.
  if (state_->deadlines) state_->deadlines->Stop();
  if (listen_fd != MHD_INVALID_SOCKET) ::close(listen_fd);
}

// With no grace the count is looked at once and open requests are cut off; call Stop first to let
// them finish.
Server::~Server() { Stop(std::chrono::milliseconds(0)); }

}  // namespace zel::server::http
