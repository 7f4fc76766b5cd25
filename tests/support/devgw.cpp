/*
 * Launches the development Gateway as a child process with its files in a temporary directory,
 * learns its port from the first line it prints, and then steers it over HTTP. The control calls
 * go through Admin, which turns a failed exchange or a non-2xx status into an error; the wrappers
 * add a path and either drop the answer or parse it as JSON. The constructor does not report
 * failure by itself: it leaves a text in start_error_, so a test checks Running before it uses the
 * object.
 */
#include "support/devgw.h"

#include <charconv>
#include <optional>

#include "base/http.h"
#include "json/reader.h"

namespace zel::testing {
namespace {

Result<void> Ok(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return {};
}

// A missing member and one that is not a string both come back as an empty string, so callers
// cannot tell these from a real empty value.
std::string Str(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string();
}

}  // namespace

DevGateway::DevGateway(const std::vector<std::string>& flags) {
  auto dir = TempDir::Create("zel-devgw-test-");
  if (!dir) {
    start_error_ = dir.error().Text();
    return;
  }
  dir_.emplace(std::move(*dir));
  ca_pub_ = dir_->Path() + "/ca.pub";
  log_file_ = dir_->Path() + "/devgw.log";

  std::vector<std::string> args = {ZEL_DEVGW_BINARY, "--port", "0", "--ca-pub-out", ca_pub_};
  args.insert(args.end(), flags.begin(), flags.end());
  proc_ = std::make_unique<Daemon>(args, log_file_);
  if (!proc_->Running()) {
    start_error_ = std::string("cannot start ") + ZEL_DEVGW_BINARY;
    return;
  }
  // Ready once it prints "listening on 127.0.0.1:PORT": the socket listens by then.
  const std::string& line = proc_->FirstLine();
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.starts_with(prefix)) {
    const char* digits = line.c_str() + prefix.size();
    std::from_chars(digits, line.c_str() + line.size(), port_);
  }
  if (port_ <= 0) {
    start_error_ = "zel-devgw did not start: " + line + Log();
    Stop();
  }
}

DevGateway::~DevGateway() { Stop(); }

std::string DevGateway::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DevGateway::Log() const { return proc_ ? proc_->Log() : std::string(); }

bool DevGateway::Running() const { return proc_ && proc_->Running(); }

// Keeps proc_ and port_, so Log can still be called afterwards and URL goes on naming the port
// that was in use.
void DevGateway::Stop() {
  if (proc_) proc_->Stop();
}

Result<std::string> DevGateway::Admin(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  http::Request req;
  req.method = method;
  req.url = URL() + path;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  ZEL_TRY_ASSIGN(auto r, http::Do(req));
  // Integer division groups the statuses: 204 / 100 is 2 and passes, while 302 / 100 is 3 and
  // becomes an error that carries the body.
  if (r.status / 100 != 2)
    return Fail(Errorf("%s %s: status %d: %s", method.c_str(), path.c_str(), r.status, r.body.c_str()));
  return std::move(r.body);
}

Result<std::vector<std::string>> DevGateway::PendingRequests() const {
  ZEL_TRY_ASSIGN(auto body, Admin("GET", "/admin/pending"));
  auto v = json::Parse(body);
  if (!v || !v->IsArray()) return Fail(Error::New("admin: unreadable pending list"));
  std::vector<std::string> ids;
  // An entry without a string request_id still adds an empty ID, so the list stays as long as the
  // Gateway's.
  for (const json::Value& r : v->AsArray()) ids.push_back(Str(r, "request_id"));
  return ids;
}

Result<void> DevGateway::Approve(const std::string& id) const {
  return Ok(Admin("POST", "/admin/requests/" + id + "/approve"));
}
Result<void> DevGateway::Deny(const std::string& id, const std::string& message) const {
  return Ok(Admin("POST", "/admin/requests/" + id + "/deny", message));
}
Result<void> DevGateway::Expire(const std::string& id) const {
  return Ok(Admin("POST", "/admin/requests/" + id + "/expire"));
}
Result<void> DevGateway::SetStatus(const std::string& id, const std::string& status) const {
  return Ok(Admin("POST", "/admin/requests/" + id + "/status", status));
}
Result<void> DevGateway::ApproveDevice(const std::string& device_id) const {
  return Ok(Admin("POST", "/admin/devices/" + device_id + "/approve"));
}
Result<void> DevGateway::AddFault(const std::string& spec) const { return Ok(Admin("POST", "/admin/faults", spec)); }
Result<void> DevGateway::ClearFaults() const { return Ok(Admin("DELETE", "/admin/faults")); }
Result<void> DevGateway::Configure(const std::string& settings) const {
  return Ok(Admin("POST", "/admin/config", settings));
}
Result<void> DevGateway::ClearLog() const { return Ok(Admin("DELETE", "/admin/log")); }

Result<std::vector<DevGateway::LoggedRequest>> DevGateway::RequestLog() const {
  ZEL_TRY_ASSIGN(auto body, Admin("GET", "/admin/log"));
  auto v = json::Parse(body);
  if (!v || !v->IsArray()) return Fail(Error::New("admin: unreadable request log"));
  std::vector<LoggedRequest> out;
  for (const json::Value& e : v->AsArray()) {
    LoggedRequest r{Str(e, "method"), Str(e, "path"), Str(e, "body"), {}, Str(e, "x_device_key_id")};
    if (const json::Value* c = e.Find("x_zel_client"); c != nullptr && c->IsArray()) {
      // A value that is not a string is kept as "", so the number of values and their positions
      // survive. With no such array the list stays empty.
      for (const json::Value& s : c->AsArray()) r.x_zel_client.push_back(s.IsString() ? s.AsString() : "");
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zel::testing
