#include "client/gateway/client.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/trim.h"
#include "client/gateway/identity.h"
#include "json/reader.h"

namespace zel::gateway {
namespace {

constexpr std::size_t kMaxErrorBodyBytes = 64 << 10;

}  // namespace

std::string RequestError::Text() const {
  return Sprintf("cert request rejected (%s): %s", http::ReasonPhrase(StatusCode).c_str(), Message.c_str());
}

Result<http::Response> clientHeaderTransport::RoundTrip(const http::Request& request) const {
  http::Request copy = request;
  std::erase_if(copy.headers, [](const http::Header& h) { return EqualFoldASCII(h.name, "X-ZEL-Client"); });
  copy.headers.push_back({"X-ZEL-Client", ClientIdentity()});
  // curl sends the same header list on every hop, and reports every answer's
  // headers, so both rules hold for redirects too.
  copy.on_headers = [inner = request.on_headers](int status, const std::vector<http::Header>& headers) {
    noteUpdateHeader(headers);
    if (inner) inner(status, headers);
  };
  return base ? base(copy) : http::Do(copy);
}

Client NewClient(std::string base_url) { return Client(std::move(base_url)); }

Result<Client::Answer> Client::exchange(http::Request req, Read read, std::size_t limit) const {
  req.timeout = timeout_;
  Answer a;
  json::FirstValueEnd end;
  // The last answer's status before its body is that of the final answer.
  req.on_headers = [&a, inner = std::move(req.on_headers)](int status, const std::vector<http::Header>& headers) {
    a.status = status;
    if (inner) inner(status, headers);
  };
  // The body is collected here rather than by http::Do so that what arrived
  // before a read failure is still at hand.
  req.on_body = [&a, &end, read, limit](std::string_view chunk) {
    const std::size_t room = limit - a.body.size();
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      a.too_large = true;
    }
    const std::size_t in_value = end.Feed(chunk);
    if (read == Read::kFirstValue && a.status == 200 && end.Done()) {
      a.body.append(chunk.substr(0, in_value));
      a.too_large = false;
      return false;
    }
    a.body.append(chunk);
    return !a.too_large;
  };
  auto r = transport_.RoundTrip(req);
  a.value_complete = end.Done();
  if (!r) {
    const auto* te = r.error().As<http::TransportError>();
    if (te == nullptr || te->status == 0) return Fail(r.error());
    a.status = te->status;
    a.read_error = r.error();
    return a;
  }
  a.status = r->status;
  a.headers = std::move(r->headers);
  lastDate_.reset();
  for (const http::Header& h : a.headers) {
    if (EqualFoldASCII(h.name, "Date")) lastDate_ = h.value;
  }
  return a;
}

std::string ErrorMessage(std::string_view body, int status) {
  if (status == 426) return updateRequiredMessage(body);
  // An error body is a line or two; a larger one is not read as JSON, whose
  // values would cost many times its size.
  if (body.size() > kMaxErrorBodyBytes) return Sprintf("status %d", status);
  if (auto eb = protocol::DecodeErrorBody(body)) {
    std::string_view text = TrimSpace(eb->Error);
    if (!text.empty()) return TerminalSafe(text);
  }
  std::string_view text = TrimSpace(body);
  if (!text.empty() && text.size() <= 200 && text.front() != '<' && text.front() != '{' &&
      text.find_first_of("\r\n") == std::string_view::npos) {
    return Sprintf("status %d: %s", status, TerminalSafe(text).c_str());
  }
  return Sprintf("status %d", status);
}

Result<json::Object> Client::Health() {
  http::Request req;
  req.url = baseURL_ + "/v1/health";
  ZEL_TRY_ASSIGN(auto a, exchange(std::move(req)));
  // A read error is ignored, and so is the rest of a body longer than the
  // limit: whatever arrived is used.
  if (a.status == 426) return Fail(updateRequiredError(ErrorMessage(a.body, 426)));
  // A body whose first value is cut off cannot be one whole object; it is
  // not built (an endless array would cost many times its size).
  if (!a.value_complete) return json::Object{};
  auto v = json::Parse(a.body);
  if (v && v->IsObject()) return std::move(v->AsObject());
  return json::Object{};
}

Result<std::vector<protocol::Server>> Client::ListServers(std::string_view device_key_id) {
  http::Request req;
  req.url = baseURL_ + "/v1/servers";
  req.headers.push_back({"X-Device-Key-ID", std::string(device_key_id)});
  ZEL_TRY_ASSIGN_WRAP(auto a, exchange(std::move(req)), "list servers");
  if (a.read_error) return Fail(a.read_error->Wrap("read server list"));
  if (a.too_large) return Fail(Error::Fixed(ErrAnswerTooLarge).Wrap("read server list"));
  if (a.status != 200) {
    return Fail(
        Errorf("list servers (%s): %s", http::ReasonPhrase(a.status).c_str(), ErrorMessage(a.body, a.status).c_str()));
  }
  ZEL_TRY_ASSIGN_WRAP(auto list, protocol::DecodeServerList(a.body), "decode server list");
  return std::move(list.Servers);
}

Result<GatewayKey> Client::FetchGatewayIdentity() {
  http::Request req;
  req.url = baseURL_ + "/v1/gateway/identity";
  ZEL_TRY_ASSIGN_WRAP(auto a, exchange(std::move(req), Read::kFirstValue, kMaxIdentityBytes), "fetch identity");
  if (a.status == 200 && a.too_large) return Fail(Error::Fixed(ErrIdentityTooLarge).Wrap("decode identity"));
  if (a.status != 200) {
    // A read error is ignored here: the text is made from what arrived.
    return Fail(Errorf("identity endpoint: %s", ErrorMessage(a.body, a.status).c_str()));
  }
  auto id = protocol::DecodeGatewayIdentity(a.body);
  if (!id) {
    // A first value cut short by the read failure is reported as that failure.
    return Fail((a.read_error ? *a.read_error : id.error()).Wrap("decode identity"));
  }
  ZEL_TRY_ASSIGN(auto v, NewVerifier(id->KeyType, id->PublicKey));
  if (v.KeyID() != id->SignerID) {
    return Fail(Errorf("gateway identity mismatch: fp(public_key)=%s != signer_id=%s", v.KeyID().c_str(),
                       TerminalSafe(id->SignerID).c_str()));
  }
  return GatewayKey{std::move(v), std::move(id->SignerID), std::move(id->PublicKey)};
}

Result<std::optional<HostCA>> Client::FetchHostCA() {
  // An unsigned host CA would let whoever answers in the Gateway's place
  // vouch for any host.
  if (!verifier_) return Fail(Error::New("host CA: no verifier installed"));
  http::Request req;
  req.url = baseURL_ + "/v1/gateway/host-ca";
  ZEL_TRY_ASSIGN_WRAP(auto a, exchange(std::move(req)), "fetch host CA");
  if (a.status == 404) return std::optional<HostCA>();
  if (a.read_error) return Fail(a.read_error->Wrap("fetch host CA"));
  if (a.too_large) return Fail(Error::Fixed(ErrAnswerTooLarge).Wrap("decode host CA"));
  if (a.status != 200) return Fail(Errorf("host CA endpoint: %s", ErrorMessage(a.body, a.status).c_str()));
  ZEL_TRY_ASSIGN_WRAP(auto answer, protocol::DecodeHostCAAnswer(a.body), "decode host CA");
  ZEL_TRY_WRAP(VerifyRaw(&*verifier_, a.body), "host CA");
  // A signed answer of another kind (a poll answer) must not pass for this one.
  if (answer.Type != protocol::MessageTypeHostCA) {
    return Fail(Errorf("host CA: answer of type %s", Quote(TerminalSafe(answer.Type)).c_str()));
  }
  ZEL_TRY_ASSIGN_WRAP(auto ca, parseHostCALine(answer.PublicKey), "host CA");
  return std::optional<HostCA>(std::move(ca));
}

Result<protocol::CertPollResponse> Client::RequestCert(const protocol::CertRequestMsg& msg) {
  ZEL_TRY_ASSIGN_WRAP(auto body, protocol::EncodeCertRequest(msg), "cert request");
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/v1/cert/request";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  ZEL_TRY_ASSIGN_WRAP(auto a, exchange(std::move(req)), "cert request");
  if (a.read_error) return Fail(a.read_error->Wrap("read response"));
  if (a.too_large) return Fail(Error::Fixed(ErrAnswerTooLarge).Wrap("read response"));
  if (a.status != 202) return Fail(Error::Of(RequestError{a.status, ErrorMessage(a.body, a.status)}));
  ZEL_TRY_ASSIGN_WRAP(auto r, protocol::DecodeCertPollResponse(std::string_view(a.body)), "decode response");
  ZEL_TRY_WRAP(verifyPollResponseRaw(r, a.body), "cert request");
  // A signature proves who wrote an answer; only the request it names ties
  // it to this request.
  if (verifier_ && r.RequestID.empty()) return Fail(Error::New("cert request: answer is about no request"));
  return r;
}

Result<protocol::CertPollResponse> Client::PollCert(std::string_view request_id) {
  http::Request req;
  req.url = baseURL_ + "/v1/cert/poll/";
  req.url += request_id;
  ZEL_TRY_ASSIGN_WRAP(auto a, exchange(std::move(req)), "poll cert");
  if (a.read_error) return Fail(a.read_error->Wrap("read response"));
  if (a.too_large) return Fail(Error::Fixed(ErrAnswerTooLarge).Wrap("read response"));
  if (a.status == 426) return Fail(Errorf("poll cert: %s", ErrorMessage(a.body, 426).c_str()));
  ZEL_TRY_ASSIGN_WRAP(auto r, protocol::DecodeCertPollResponse(std::string_view(a.body)), "decode poll response");
  ZEL_TRY_WRAP(verifyPollResponseRaw(r, a.body), "poll");
  // A signature proves who wrote an answer, not which request it is about: a
  // recorded answer about another request, or one that names none, must not
  // decide this one.
  if (verifier_ && r.RequestID.empty()) {
    return Fail(Errorf("poll: answer is about no request, not %s", TerminalSafe(request_id).c_str()));
  }
  if (!r.RequestID.empty() && r.RequestID != request_id) {
    return Fail(Errorf("poll: answer is about request %s, not %s", TerminalSafe(r.RequestID).c_str(),
                       TerminalSafe(request_id).c_str()));
  }
  return r;
}

Result<protocol::CertPollResponse> Client::CancelCert(const protocol::CertCancel& cancel,
                                                      std::chrono::milliseconds timeout) {
  ZEL_TRY_ASSIGN_WRAP(auto body, protocol::EncodeCertCancel(cancel), "withdraw");
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/v1/cert/cancel/" + cancel.RequestID;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  const auto saved = timeout_;
  timeout_ = timeout;
  auto exchanged = exchange(std::move(req));
  timeout_ = saved;
  ZEL_TRY_ASSIGN_WRAP(auto a, std::move(exchanged), "withdraw");
  if (a.read_error) return Fail(a.read_error->Wrap("withdraw"));
  if (a.too_large) return Fail(Error::Fixed(ErrAnswerTooLarge).Wrap("withdraw"));
  if (a.status != 200) {
    return Fail(Errorf("withdraw refused (%s): %s", http::ReasonPhrase(a.status).c_str(),
                       ErrorMessage(a.body, a.status).c_str()));
  }
  ZEL_TRY_ASSIGN_WRAP(auto r, protocol::DecodeCertPollResponse(std::string_view(a.body)), "withdraw");
  ZEL_TRY_WRAP(verifyPollResponseRaw(r, a.body), "withdraw");
  if (r.RequestID != cancel.RequestID || r.Status != protocol::StatusWithdrawn) {
    return Fail(Errorf("withdraw: the request is %s", TerminalSafe(r.Status).c_str()));
  }
  return r;
}

Result<void> Client::verifyPollResponseRaw(const protocol::CertPollResponse& r, std::string_view body) {
  const bool signed_answer = !r.GatewaySig.IsZero();
  if (verifier_) {
    if (!signed_answer) {
      return Fail(
          Errorf("gateway response missing required gateway_sig for request %s", TerminalSafe(r.RequestID).c_str()));
    }
    return VerifyRaw(&*verifier_, body);
  }
  if (signed_answer && !warnedNoVerifier_) {
    log::Print(
        "[ZEL] WARNING — gateway response is signed but no verifier configured. Run "
        "client.FetchGatewayIdentity() + client.SetGatewayVerifier() on startup.");
    warnedNoVerifier_ = true;
  }
  return {};
}

}  // namespace zel::gateway
