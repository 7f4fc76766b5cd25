// zel-devgw: a development Gateway for tests and demos. Serves the Gateway
// API on 127.0.0.1 with in-memory state; see README.md.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "devgw/gateway.h"

namespace zel::devgw {
namespace {

// Returns 1 so that callers can write `return Die(...)` and end the process with a failing status.
// The text goes to standard error, which leaves standard output to the response body or the
// listening line.
int Die(const std::string& text) {
  std::fprintf(stderr, "zel-devgw: %s\n", text.c_str());
  return 1;
}

// zel-devgw admin URL VERB [ARG...]
int RunAdmin(const std::vector<std::string>& args) {
  // The program name and the word "admin" are already stripped: args[0] is the URL, args[1] the
  // verb, and the verb's operands start at index 2.
  if (args.size() < 2) {
    return Die(
        "usage: zel-devgw admin URL VERB [ARG...]\n"
        "  verbs: requests, pending, approve ID, deny ID [MESSAGE], expire ID, status ID WORD,\n"
        "         devices, approve-device ID, remove-device ID, fault SPEC, faults, clear-faults,\n"
        "         config SETTINGS, log, clear-log, ca");
  }
  const std::string base = args[0], verb = args[1];
  // An operand that was not given reads as an empty string instead of indexing past the end.
  auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  // Joins the remaining words with single spaces, so a message needs no shell quoting: `deny 7 not
  // today` gives rest(3) = "not today".
  auto rest = [&args](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < args.size(); ++i) s += (i > from ? " " : "") + args[i];
    return s;
  };
  http::Request req;
  // These verbs are also the last path segment, and they keep the request's default method.
  if (verb == "requests" || verb == "pending" || verb == "devices" || verb == "faults" || verb == "log" ||
      verb == "ca") {
    req.url = base + "/admin/" + verb;
  } else if (verb == "approve" || verb == "deny" || verb == "expire" || verb == "status") {
    req.method = "POST";
    req.url = base + "/admin/requests/" + arg(2) + "/" + verb;
    // The denial message or the status word; empty when nothing follows the ID.
    req.body = rest(3);
  } else if (verb == "approve-device" || verb == "remove-device") {
    req.method = "POST";
    // The path wants the part before the dash: "approve-device" becomes "approve", "remove-device"
    // becomes "remove".
    req.url = base + "/admin/devices/" + arg(2) + "/" + verb.substr(0, verb.find('-'));
  } else if (verb == "fault" || verb == "config") {
    req.method = "POST";
    req.url = base + (verb == "fault" ? "/admin/faults" : "/admin/config");
    req.body = rest(2);
  } else if (verb == "clear-faults" || verb == "clear-log") {
    req.method = "DELETE";
    req.url = base + (verb == "clear-faults" ? "/admin/faults" : "/admin/log");
  } else {
    return Die("unknown admin verb " + verb);
  }
  auto r = http::Do(req);
  if (!r) return Die(r.error().Text());
  // The body is printed whatever the status, so an error answer's text is seen too; only a 2xx
  // status exits with 0 (204 / 100 is 2, 404 / 100 is 4).
  std::fputs(r->body.c_str(), stdout);
  if (!r->body.empty() && r->body.back() != '\n') std::fputc('\n', stdout);
  return r->status / 100 == 2 ? 0 : 1;
}

int Serve(int argc, char** argv) {
  CLI::App app{"zel-devgw: development Gateway (loopback only, in-memory state)"};
  int port = 0;
  std::string key_type = "ed25519", key_file, ca_key, ca_pub_out, enroll = "approved", statuses, validity = "+5m";
  double approve_after = 0, code_ttl = 600, request_ttl = 600;
  bool manual = false;
  std::vector<std::string> servers, faults;
  app.add_option("--port", port, "Port on 127.0.0.1 (0: a free one, printed on start)");
  app.add_option("--sign-key-type", key_type, "Answer-signing key type: ed25519 or p256")
      ->check(CLI::IsMember({"ed25519", "p256"}));
  app.add_option("--sign-key", key_file, "PEM file of the signing key (created when missing)");
  app.add_option("--ca-key", ca_key, "OpenSSH CA private key file (created when missing; default temporary)");
  app.add_option("--ca-pub-out", ca_pub_out, "Write the CA public key line here (for sshd TrustedUserCAKeys)");
  app.add_option("--enroll", enroll, "New devices: approved or pending")->check(CLI::IsMember({"approved", "pending"}));
  app.add_option("--code-ttl", code_ttl, "Verification code lifetime in seconds");
  app.add_option("--approve-after", approve_after,
                 "Approve certificate requests this many seconds after they are made");
  app.add_flag("--manual", manual, "Approve certificate requests only through the admin endpoints");
  app.add_option("--statuses", statuses, "Poll statuses shown before the decision, e.g. pending,signing");
  app.add_option("--request-ttl", request_ttl, "Undecided requests expire after this many seconds");
  app.add_option("--cert-validity", validity, "Certificate validity: +N followed by s, m, h, d or w, e.g. +5m");
  app.add_option("--server", servers, "A server in the list: NAME=PORT[,PORT...] (repeatable)");
  app.add_option("--fault", faults, "A fault rule, see README.md (repeatable)");
  std::string host_ca_file, rule_name, extensions;
  app.add_option("--host-ca-pub", host_ca_file, "Serve this host CA public key file at /v1/gateway/host-ca");
  app.add_option("--cert-extensions", extensions, "Certificate extensions, comma-separated (default: pty and ports)");
  app.add_option("--rule", rule_name, "The rule name approved answers carry");
  // CLI11 throws for --help as well as for bad options; exit() prints the fitting text and gives
  // the exit code, 0 for help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  Config config;
  // The options are turned into one settings string so that ApplySettings does the parsing and
  // checking. --manual wins over --approve-after, and the numbers arrive with decimals: 600
  // becomes "600.000000".
  std::string settings = "enroll=" + enroll + ",code_ttl=" + std::to_string(code_ttl) +
                         ",request_ttl=" + std::to_string(request_ttl) + ",cert_validity=" + validity +
                         ",approve_after=" + (manual ? std::string("manual") : std::to_string(approve_after));
  // Commas already separate the settings, so the statuses inside one must use semicolons:
  // "pending,signing" becomes "pending;signing".
  std::string seq = statuses;
  std::replace(seq.begin(), seq.end(), ',', ';');
  settings += ",statuses=" + seq;
  if (auto ok = ApplySettings(config, settings); !ok) return Die(ok.error().Text());
  config.rule = rule_name;
  // Takes one name per round. For "permit-pty,permit-port-forwarding" the comma is at 10, so the
  // first round stores "permit-pty" and drops 11 characters; the second finds no comma and takes
  // the rest. Without the option the list stays empty, which selects the CA's default pair.
  for (std::string_view rest = extensions; !rest.empty();) {
    std::size_t comma = rest.find(',');
    config.cert_extensions.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  if (!host_ca_file.empty()) {
    auto line = ReadFile(host_ca_file);
    if (!line) return Die(line.error().Text());
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    config.host_ca = *line;
  }
  // A bad server entry ends the start here, before any key file is created or written.
  for (const std::string& s : servers) {
    auto e = ParseServer(s);
    if (!e) return Die(e.error().Text());
    config.servers.push_back(std::move(*e));
  }

  // Starts as a failure only to have a value; both branches below replace it.
  Result<protocol::SigningKey> key = Fail(Error::New("no key"));
  struct stat st {};
  // An existing file is loaded and --sign-key-type is then not consulted; otherwise a key of that
  // type is generated, and saved if a path was given.
  if (!key_file.empty() && ::stat(key_file.c_str(), &st) == 0) {
    key = protocol::SigningKey::Load(key_file);
  } else {
    key = protocol::SigningKey::Generate(key_type);
    if (key && !key_file.empty()) {
      if (auto saved = key->Save(key_file); !saved) return Die(saved.error().Wrap("save signing key").Text());
    }
  }
  // Catches a failed load and a failed generation alike.
  if (!key) return Die(key.error().Text());
  auto ca = SshCA::Open(ca_key);
  if (!ca) return Die(ca.error().Text());
  // Done before the listening line is printed, so a script waiting for that line can already read
  // the file. It must also precede the move of the CA into the Gateway.
  if (!ca_pub_out.empty()) {
    if (auto w = WriteFileAtomic(ca_pub_out, ca->PublicKeyLine() + "\n", 0644); !w) {
      return Die(w.error().Wrap("write CA public key").Text());
    }
  }

  Gateway gateway(std::move(config), std::move(*key), std::move(*ca));
  // Added before the server listens, so the first request already meets these rules.
  for (const std::string& f : faults) {
    auto rule = ParseFault(f);
    if (!rule) return Die(rule.error().Text());
    gateway.faults().Add(std::move(*rule));
  }

  // Signals are taken by one thread, which stops the server; the rest of
  // the process never sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must run before any thread is started, because new threads inherit the mask. A thread with
  // these signals unblocked could receive one and end the process by default action, bypassing
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  gateway.Register(server);
  // Both ways of binding are brought to one form: the port in use, or a value that is not positive
  // on failure.
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Die("cannot listen on 127.0.0.1:" + std::to_string(port));
  std::printf("listening on 127.0.0.1:%d\n", bound);
  // Standard output is block-buffered when it is a pipe, so without the flush a parent process
  // would not see the port while the server runs.
  std::fflush(stdout);

  std::atomic<bool> done = false;
  // Holds references to server and done, so it must be joined before Serve returns.
  std::thread waiter([&server, &done, set] {
    int sig = 0;
    sigwait(&set, &sig);
    // stop() only takes effect once the accept loop runs.
    while (!done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
  });
  // Blocks until the waiter stops the server or the accept loop ends by itself.
  server.listen_after_bind();
  // Set before the signal below: if the server ended on its own, is_running() stays false, and the
  // woken waiter would otherwise loop forever and the join would hang.
  done = true;
  ::kill(::getpid(), SIGTERM);  // wakes the waiter when the server ended on its own
  // If a real signal had already woken the waiter, the extra SIGTERM just stays pending, since the
  // mask is never lifted, and the exit status is still 0.
  waiter.join();
  return 0;
}

}  // namespace
}  // namespace zel::devgw

int main(int argc, char** argv) {
  // The mode is chosen by the first argument alone; anything else, including no arguments, starts
  // the server.
  if (argc >= 2 && std::string_view(argv[1]) == "admin") {
    return zel::devgw::RunAdmin(std::vector<std::string>(argv + 2, argv + argc));
  }
  return zel::devgw::Serve(argc, argv);
}
