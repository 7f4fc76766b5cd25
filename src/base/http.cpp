#include "base/http.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "base/curl_api.h"
#include "base/net.h"
#include "base/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace zel::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { Curl().value()->easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { Curl().value()->slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The blanks HTTP allows around header names, values and folded lines.
constexpr std::string_view kBlanks = " \t";

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address for error texts, with any password in it replaced.
std::string Redacted(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// A header field name is an RFC 9110 token; values carry no line breaks or
// NULs (they would split the request).
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}
bool ValidValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos; }

TransportError::Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::kDns;
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::kTls;
    default:
      return TransportError::Kind::kOther;
  }
}

// The most header bytes one answer may carry (curl limits each line, not
// their number).
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// The scheme of an absolute address in lower case ("https"), or "" when the
// text does not begin with one followed by ':'.
std::string SchemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

// What the callbacks see during one exchange.
struct Exchange {
  const Request* req = nullptr;
  const CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  std::size_t header_bytes = 0;  // of the answer being read
  // Header block being read.
  bool in_block = false;
  int block_status = 0;
  std::vector<Header> block;
  // Last complete (non-1xx) header block.
  int last_status = 0;
  std::vector<Header> last_headers;
  bool last_complete = false;
  std::string body;
  bool stopped = false;  // the caller's limit or sink ended the read on purpose
  std::optional<std::string> callback_failure;
  // The address a connection was refused to (require_loopback_peer).
  std::optional<std::string> refused_peer;
};

std::string AddressText(const curl_sockaddr& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, buf, sizeof buf);
  } else if (a.family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Called for every socket curl is about to connect, with the address it
// will connect to: the one place a resolved name (or a redirect) is judged
// on what it resolved to rather than on how it was written.
curl_socket_t OpenLoopbackSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  if (!net::IsLoopbackAddress(&address->addr, address->addrlen)) {
    ex->refused_peer = AddressText(*address);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int ParseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  std::size_t sp = line.find(' ');
  if (sp == line.npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t total = size * n;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    ex->in_block = true;
    ex->block_status = ParseStatusLine(line);
    ex->block.clear();
    ex->header_bytes = total;
    return total;
  }
  if (!ex->in_block) return total;  // trailers
  ex->header_bytes += total;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->callback_failure = Sprintf("answer headers larger than %zu bytes", kMaxHeaderBytes);
    return 0;
  }
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
  if (content.empty()) {
    ex->in_block = false;
    if (ex->block_status < 200) return total;  // 1xx interim answer
    ex->last_status = ex->block_status;
    ex->last_headers = std::move(ex->block);
    ex->block.clear();
    ex->last_complete = true;
    const std::string* location = FindHeader(ex->last_headers, "Location");
    const bool followed = ex->req->follow_redirects && IsRedirect(ex->last_status) && location != nullptr;
    if (followed && SchemeOf(Trim(*location, kBlanks)) == "http") {
      // Only a relative address or an absolute one can come back; an
      // absolute http address after an https hop would send the rest of
      // the exchange in the clear.
      char* current = nullptr;
      ex->curl->easy_getinfo(ex->handle, CURLINFO_EFFECTIVE_URL, &current);
      if (current != nullptr && SchemeOf(current) == "https") {
        ex->callback_failure = "refused a redirect from https to " + TerminalSafe(Trim(*location, kBlanks));
        return 0;
      }
    }
    try {
      if (ex->req->on_headers) ex->req->on_headers(ex->last_status, ex->last_headers);
      if (!followed && ex->req->want_body && !ex->req->want_body(ex->last_status, ex->last_headers)) {
        ex->stopped = true;
        return 0;  // curl ends the transfer; not reported as an error
      }
    } catch (const std::exception& e) {
      ex->callback_failure = e.what();
      return 0;
    } catch (...) {
      ex->callback_failure = "header callback failed";
      return 0;
    }
    return total;
  }
  if ((content.front() == ' ' || content.front() == '\t') && !ex->block.empty()) {
    // Obsolete line folding: the line continues the previous value.
    std::string& v = ex->block.back().value;
    v += ' ';
    v += Trim(content, kBlanks);
    return total;
  }
  std::size_t colon = content.find(':');
  if (colon == content.npos) return total;
  ex->block.push_back(
      {std::string(Trim(content.substr(0, colon), kBlanks)), std::string(Trim(content.substr(colon + 1), kBlanks))});
  return total;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t total = size * n;
  std::string_view chunk(data, total);
  if (ex->req->on_body) {
    bool more = false;
    try {
      more = ex->req->on_body(chunk);
    } catch (const std::exception& e) {
      ex->callback_failure = e.what();
      return 0;
    } catch (...) {
      ex->callback_failure = "body callback failed";
      return 0;
    }
    if (!more) {
      ex->stopped = true;
      return 0;
    }
    return total;
  }
  const std::size_t room = ex->req->max_body - std::min(ex->req->max_body, ex->body.size());
  if (total > room) {
    ex->body.append(chunk.substr(0, room));
    ex->stopped = true;
    return 0;  // curl ends the transfer; not reported as an error
  }
  ex->body.append(chunk);
  return total;
}

bool NonEmptyEnv(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  out = v;
  return true;
}

// The hosts reached without a proxy: no_proxy (else NO_PROXY) as curl
// reads it, and always the loopback addresses, whose traffic must not leave
// the machine through a proxy.
std::string NoProxyList() {
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  std::string list;
  if (!NonEmptyEnv("no_proxy", list)) NonEmptyEnv("NO_PROXY", list);
  if (list.empty()) return std::string(kLoopback);
  return list + "," + std::string(kLoopback);
}

Error Failure(const Request& req, TransportError::Kind kind, std::string_view detail, int status = 0,
              bool untrusted_certificate = false) {
  TransportError e;
  e.kind = kind;
  e.status = status;
  e.untrusted_certificate = untrusted_certificate;
  // The address can hold a peer's text (a request ID in a path).
  e.text = Sprintf("%s \"%s\": %.*s", req.method.c_str(), TerminalSafe(Redacted(req.url)).c_str(),
                   static_cast<int>(detail.size()), detail.data());
  return Error::Of(std::move(e));
}

struct Phrase {
  int status;
  const char* text;
};
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

Result<Response> Do(const Request& req) {
  auto loaded = Curl();
  if (!loaded) return Fail(Failure(req, TransportError::Kind::kOther, loaded.error().Text()));
  const CurlApi& curl = **loaded;
  // curl would guess a scheme for "gw.corp" and speak plain http; an address
  // is used only as written.
  const std::string scheme = req.url.find("://") == std::string::npos ? "" : SchemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return Fail(Failure(
        req, TransportError::Kind::kOther,
        Sprintf("unsupported protocol scheme %s (an address begins with http:// or https://)", Quote(scheme).c_str())));
  }
  EasyHandle h(curl.easy_init());
  if (!h) return Fail(Failure(req, TransportError::Kind::kOther, "cannot create a transfer handle"));
  CURL* c = h.get();

  // Header list: the caller's headers, then defaults the caller did not set.
  HeaderList list;
  auto add = [&list, &curl](const std::string& line) -> bool {
    curl_slist* next = curl.slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // next is that same list (or a new one where there was none): handed
    // over, not freed.
    [[maybe_unused]] curl_slist* same = list.release();
    list.reset(next);
    return true;
  };
  bool has_type = false;
  for (const Header& hd : req.headers) {
    if (!ValidName(hd.name)) {
      return Fail(Failure(req, TransportError::Kind::kOther, Sprintf("invalid header field name %s", hd.name.c_str())));
    }
    if (!ValidValue(hd.value)) {
      return Fail(
          Failure(req, TransportError::Kind::kOther, Sprintf("invalid header field value for %s", hd.name.c_str())));
    }
    has_type = has_type || EqualFoldASCII(hd.name, "Content-Type");
    // "Name:" with nothing after it would delete the header; "Name;" sends it empty.
    if (!add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) {
      return Fail(Failure(req, TransportError::Kind::kOther, "out of memory"));
    }
  }
  bool ok = add("Expect:");                        // no 100-continue round trip for larger bodies
  if (!has_type) ok = ok && add("Content-Type:");  // curl's form default is wrong for us
  if (!ok) return Fail(Failure(req, TransportError::Kind::kOther, "out of memory"));

  Exchange ex;
  ex.req = &req;
  ex.curl = &curl;
  ex.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 0L);
  curl.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The path is sent as written: "/v1/cert/poll/../x" is not turned into "/v1/x".
  curl.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  const std::string no_proxy = NoProxyList();
  curl.easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  std::string ca;
  if (NonEmptyEnv("SSL_CERT_FILE", ca)) curl.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  std::string ca_dir;
  if (NonEmptyEnv("SSL_CERT_DIR", ca_dir)) curl.easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());

  if (req.method == "GET") {
    curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST through curl's own POST mode so that 301/302/303 turn it into a
    // GET like other clients do; other methods are sent as they are.
    if (req.method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  HeaderList resolve;
  for (const std::string& entry : req.resolve) {
    curl_slist* next = curl.slist_append(resolve.get(), entry.c_str());
    if (next == nullptr) return Fail(Failure(req, TransportError::Kind::kOther, "out of memory"));
    // next is that same list (or a new one where there was none): handed
    // over, not freed.
    [[maybe_unused]] curl_slist* same = resolve.release();
    resolve.reset(next);
  }
  if (resolve) curl.easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (req.require_loopback_peer) {
    // A proxy would be the peer instead of the receiver.
    curl.easy_setopt(c, CURLOPT_PROXY, "");
    curl.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenLoopbackSocket);
    curl.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  }

  CURLcode code = curl.easy_perform(c);
  // A name may resolve to several addresses; only a failed exchange was
  // stopped by a refusal.
  if (code != CURLE_OK && ex.refused_peer) {
    return Fail(Failure(req, TransportError::Kind::kConnect,
                        "refused to connect to " + *ex.refused_peer + ", which is not a loopback address")
                    .Matching(ErrNotLoopbackPeer));
  }
  if (ex.callback_failure) return Fail(Failure(req, TransportError::Kind::kOther, *ex.callback_failure));

  // The final answer's headers are in when the last complete block will not
  // be followed to another address.
  auto final_headers_in = [&] {
    if (!ex.last_complete) return false;
    if (!req.follow_redirects || !IsRedirect(ex.last_status)) return true;
    return FindHeader(ex.last_headers, "Location") == nullptr;
  };
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.stopped)) {
    // curl's text can quote what the server sent (a scheme, a header).
    std::string detail = TerminalSafe(errbuf[0] != '\0' ? std::string(errbuf) : curl.easy_strerror(code));
    return Fail(Failure(req, KindOf(code), detail, final_headers_in() ? ex.last_status : 0,
                        code == CURLE_PEER_FAILED_VERIFICATION));
  }

  Response resp;
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = ex.last_complete ? ex.last_status : static_cast<int>(status);
  resp.headers = std::move(ex.last_headers);
  resp.body = std::move(ex.body);
  return resp;
}

const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string ReasonPhrase(int status) {
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return "";
}

}  // namespace zel::http
