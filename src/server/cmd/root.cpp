/*
 * Turns a command line into one call of a run function. Options are bound to local variables, and
 * each command's callback passes these on and stores the outcome in one shared result, which Run
 * returns after the parse. Commands have to be registered before the parse, because the callbacks
 * run inside it. Parse errors become ordinary failures, while help and version text go to the
 * output and count as success.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "server/cmd/commands.h"
#include "server/cmd/state.h"

namespace zel::server::cmd {

// args holds the words after the program's name. It is taken by value because it is reversed in
// place before the parse.
Result<void> Run(std::vector<std::string> args, std::FILE* out) {
  CLI::App app{"zel-gateway: the Gateway zel clients ask for short-lived SSH certificates", "zel-gateway"};
  // Exactly one command is needed: a bare call, or two commands on one line, is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("zel-gateway ") + ZEL_VERSION);
  app.footer(
      "Admin commands work while the server runs and take effect on its next answer;\n"
      "they open the state directory directly, so only its owner can use them.");

  // One variable serves all the commands. It has to hold the default before with_state runs, since
  // capture_default_str copies the value of that moment into the help.
  std::string state = kDefaultStateDir;
  // Starts as success and is overwritten by the callback of the chosen command.
  Result<void> result;
  // Puts --state on the command itself and not on the program, so it is written after the
  // command's name, as in "device approve --state DIR". Groups such as device do not take it
  // themselves.
  auto with_state = [&](CLI::App* sub) {
    sub->add_option("--state", state, "State directory")->capture_default_str();
    return sub;
  };

  std::string key_type = "ed25519";
  auto* init = with_state(app.add_subcommand("init", "Create a new state: keys, database and configuration"));
  // Other values are refused while parsing; InitState checks the type again for callers that do
  // not come through here.
  init->add_option("--key-type", key_type, "Answer-signing key type")
      ->check(CLI::IsMember({"ed25519", "p256"}))
      ->capture_default_str();
  // Capturing by reference is sound here because the callbacks run within app.parse below, while
  // Run's locals still exist.
  init->callback([&] { result = runInit(state, key_type, out); });

  // A text flag left empty means "not given", and runServe then takes the value from the
  // configuration. So an empty string on the command line cannot override a configured one.
  ServeFlags serve_flags;
  auto* serve = with_state(app.add_subcommand("serve", "Serve the Gateway API"));
  serve->add_option("--listen", serve_flags.listen, "HOST:PORT to listen on (default from config.toml)");
  serve->add_option("--tls-cert", serve_flags.tls_cert, "TLS certificate (PEM)");
  serve->add_option("--tls-key", serve_flags.tls_key, "TLS private key (PEM)");
  // This can only widen what the configuration allows: runServe accepts plain HTTP if either of
  // the two says so.
  serve->add_flag("--allow-plain-http", serve_flags.allow_plain_http,
                  "Allow plain HTTP on a non-loopback address (behind a TLS-terminating proxy)");
  serve->callback([&] { result = runServe(state, serve_flags, out); });

  auto* devices = with_state(app.add_subcommand("devices", "List enrolled devices"));
  devices->callback([&] { result = runDevices(state, out); });

  auto* device = app.add_subcommand("device", "Approve or revoke a device");
  // A group does nothing by itself and has no callback, so one of its subcommands must follow.
  device->require_subcommand(1);
  // Shared by approve, revoke and owner. Only one of them can be chosen in a parse, so the values
  // do not mix.
  std::string device_arg, owner;
  auto* dapprove =
      with_state(device->add_subcommand("approve", "Approve a device by its verification code or device ID"));
  dapprove->add_option("CODE-or-ID", device_arg, "Verification code (1234-5678) or device ID")->required();
  dapprove
      ->add_option("--owner", owner,
                   "The person the device belongs to, an approver or a person added with 'person add' (they may "
                   "not approve its requests)")
      ->required();
  dapprove->callback([&] { result = runDeviceApprove(state, device_arg, owner, out); });
  auto* drevoke = with_state(device->add_subcommand("revoke", "Revoke a device (its pending requests are denied)"));
  drevoke->add_option("ID", device_arg, "Device ID")->required();
  drevoke->callback([&] { result = runDeviceRevoke(state, device_arg, out); });
  // Positional arguments are filled in the order they are added: the first word is the device's
  // ID, the second the owner's name.
  auto* downer = with_state(device->add_subcommand(
      "owner", "Name the owner of an approved device (one approved before owners were required)"));
  downer->add_option("ID", device_arg, "Device ID")->required();
  downer->add_option("NAME", owner, "The person it belongs to")->required();
  downer->callback([&] { result = runDeviceOwner(state, device_arg, owner, out); });

  bool pending = false;
  auto* requests = with_state(app.add_subcommand("requests", "List certificate requests"));
  requests->add_flag("--pending", pending, "Only requests waiting for a decision");
  requests->callback([&] { result = runRequests(state, pending, out); });

  auto* request = app.add_subcommand("request", "Approve or deny a certificate request");
  request->require_subcommand(1);
  std::string request_id, reason;
  DeciderFlags decider;
  // The decider is the approver account of the person running the command;
  // --as is kept only to say where another person decides.
  auto with_decider = [&](CLI::App* sub) {
    // The empty group name hides the option from the help, yet it is still parsed and passed on in
    // decider, so that the run function can answer it.
    sub->add_option("--as", decider.as, "Refused: another approver decides in the pages, signed in")->group("");
    return sub;
  };
  auto* rapprove = with_decider(with_state(request->add_subcommand(
      "approve", "Approve a request; the approval that completes its rule issues the certificate")));
  rapprove->add_option("ID", request_id, "Request ID")->required();
  rapprove->callback([&] { result = runRequestApprove(state, request_id, decider, out); });
  auto* rdeny = with_decider(with_state(request->add_subcommand("deny", "Deny a request")));
  rdeny->add_option("ID", request_id, "Request ID")->required();
  // Optional, unlike the reason of a lock: without it runRequestDeny gets an empty string.
  rdeny->add_option("--reason", reason, "Shown to the requester");
  rdeny->callback([&] { result = runRequestDeny(state, request_id, reason, decider, out); });

  auto* servers = with_state(app.add_subcommand("servers", "List the servers: name, ports, aliases"));
  servers->callback([&] { result = runServers(state, out); });
  auto* server = app.add_subcommand("server", "Add or remove a server");
  server->require_subcommand(1);
  std::string server_name;
  std::vector<int> ports;
  std::vector<std::string> aliases;
  auto* sadd = with_state(server->add_subcommand("add", "Add a server, or replace its ports and aliases"));
  sadd->add_option("NAME", server_name, "Host name (kept lower case, without a trailing dot)")->required();
  sadd->add_option("--alias", aliases, "Another name users reach it by (repeat for several)");
  // The range is checked for each port given, so 0 or 70000 fails before runServerAdd is called.
  sadd->add_option("--port", ports, "SSH port (repeat for several; default 22)")->check(CLI::Range(1, 65535));
  // Port 22 fills in only when no port was given and is not added to a list: "--port 2222" yields
  // {2222}, not {22, 2222}. Leaving ports empty until here is what tells the two cases apart.
  sadd->callback(
      [&] { result = runServerAdd(state, server_name, ports.empty() ? std::vector<int>{22} : ports, aliases, out); });
  auto* sremove = with_state(server->add_subcommand("remove", "Remove a server and its aliases"));
  sremove->add_option("NAME", server_name, "Host name")->required();
  sremove->callback([&] { result = runServerRemove(state, server_name, out); });

  std::string since;
  bool as_json = false;
  auto* audit = with_state(app.add_subcommand("audit", "Show the audit trail"));
  audit->add_option("--since", since, "From this time: RFC 3339 (2026-12-15T10:00:00Z) or an age (30m, 2h, 7d)");
  audit->add_flag("--json", as_json, "One JSON object per line");
  // Unlike the groups, audit is a command of its own that may also have subcommands, and CLI11
  // runs its callback in both cases. Without this test the trail would be printed along with the
  // subcommand's output, and both would write to result.
  audit->callback([&] {
    if (audit->get_subcommands().empty()) result = runAudit(state, since, as_json, out);
  });
  addAuditChainCommands(*audit, state, result, out);

  auto* approvers = with_state(app.add_subcommand("approvers", "List the approvers who sign in to the web pages"));
  approvers->callback([&] { result = runApprovers(state, out); });
  auto* approver = app.add_subcommand("approver", "Add, remove or change an approver of the web pages");
  approver->require_subcommand(1);
  std::string approver_name;
  // Used by "approver add", "approver groups" and "person add". It has to start empty, since the
  // commands hand it on whole.
  std::vector<std::string> groups;
  bool password_stdin = false, totp_remove = false;
  const char* stdin_help = "Read the password from the first line of standard input instead of the terminal";
  auto* aadd = with_state(approver->add_subcommand("add", "Add an approver; asks for the password"));
  aadd->add_option("NAME", approver_name, "Approver name (a-z, 0-9, '.', '_', '-')")->required();
  aadd->add_option("--group", groups, "A group the approver belongs to (repeat for several)");
  aadd->add_flag("--password-stdin", password_stdin, stdin_help);
  aadd->callback([&] { result = runApproverAdd(state, approver_name, groups, password_stdin, out); });
  auto* aremove = with_state(approver->add_subcommand("remove", "Remove an approver and end their sessions"));
  aremove->add_option("NAME", approver_name, "Approver name")->required();
  aremove->callback([&] { result = runApproverRemove(state, approver_name, out); });
  auto* apasswd = with_state(approver->add_subcommand("passwd", "Set an approver's password; their sessions end"));
  apasswd->add_option("NAME", approver_name, "Approver name")->required();
  apasswd->add_flag("--password-stdin", password_stdin, stdin_help);
  apasswd->callback([&] { result = runApproverPasswd(state, approver_name, password_stdin, out); });
  // The list given is passed on as the complete set, so no --group at all means an empty list, and
  // not "leave as it is".
  auto* agroups = with_state(approver->add_subcommand("groups", "Set an approver's groups (none: no --group)"));
  agroups->add_option("NAME", approver_name, "Approver name")->required();
  agroups->add_option("--group", groups, "A group (repeat for several)");
  agroups->callback([&] { result = runApproverGroups(state, approver_name, groups, out); });
  auto* atotp = with_state(approver->add_subcommand(
      "totp", "Enroll a second factor (TOTP) for an approver; prints its otpauth:// URI once"));
  atotp->add_option("NAME", approver_name, "Approver name")->required();
  // One callback serves both directions: the flag reaches runApproverTotp, which enrolls when it
  // is false and removes when it is true.
  atotp->add_flag("--remove", totp_remove, "Remove the second factor instead");
  atotp->callback([&] { result = runApproverTotp(state, approver_name, totp_remove, out); });

  auto* people = with_state(app.add_subcommand("people", "List the people the Gateway knows: approvers and owners"));
  people->callback([&] { result = runPeople(state, out); });
  auto* person = app.add_subcommand("person", "Add or remove a person who owns devices and approves nothing");
  person->require_subcommand(1);
  std::string person_name;
  auto* padd = with_state(person->add_subcommand("add", "Add a person devices can be approved for"));
  padd->add_option("NAME", person_name, "Their name (a-z, 0-9, '.', '_', '-'; any case is one person)")->required();
  padd->add_option("--group", groups, "A group the person belongs to (repeat for several)");
  padd->callback([&] { result = runPersonAdd(state, person_name, groups, out); });
  auto* premove = with_state(person->add_subcommand("remove", "Remove a person; their devices get no login"));
  premove->add_option("NAME", person_name, "Their name")->required();
  premove->callback([&] { result = runPersonRemove(state, person_name, out); });

  auto* cakey = with_state(app.add_subcommand("ca-key", "Print the CA public key line for sshd's TrustedUserCAKeys"));
  cakey->callback([&] { result = runCaKey(state, out); });

  auto* host = app.add_subcommand("host", "Set a host up to take the Gateway's certificates");
  host->require_subcommand(1);
  std::string host_name;
  HostSetupFlags host_flags;
  auto* hsetup = with_state(host->add_subcommand(
      "setup", "Print the script that sets host NAME up (run it there as root; it has --dry-run and --status)"));
  hsetup->add_option("NAME", host_name, "Host name as users type it")->required();
  hsetup->add_option("--gateway-url", host_flags.gateway_url, "Where the host fetches from (default: the listener)");
  hsetup->add_option("--ca-bundle", host_flags.ca_bundle, "PEM file the host trusts for the Gateway's TLS");
  // The default comes from HostSetupFlags itself; capture_default_str only copies it into the
  // help.
  hsetup->add_option("--interval", host_flags.interval, "How often the host fetches the revocation list")
      ->capture_default_str();
  hsetup->add_option("--host-key", host_flags.host_keys,
                     "The host's public key file to certify (/etc/ssh/ssh_host_ed25519_key.pub copied from it; "
                     "repeat for an ECDSA key)");
  hsetup->callback([&] { result = runHostSetup(state, host_name, host_flags, out); });
  // These functions add further commands to the same parser and write to the same result. They
  // must be called before the parse, or their commands would be unknown to it.
  addRevocationCommands(app, state, result, out);
  addBackupCommands(app, state, result, out);
  addGrantCommands(app, state, result, out);

  // CLI11 reports parse errors, help and the version by throwing; they stop here.
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    // Parsing also runs the chosen command, so the work is already done when this returns.
    // Failures of a command travel in result; the catch below deals only with what CLI11 throws.
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // The exit code tells the cases apart: it is zero for help and version, which are no errors,
    // and nonzero for a bad command line.
    if (e.get_exit_code() != 0) return Fail(Error::New(e.what()));
    std::ostringstream text, ignored;
    // CLI11 writes the requested text into the first stream. Collecting it in a string lets it go
    // to out, a FILE, rather than to the process's standard output.
    app.exit(e, text, ignored);
    std::string shown = text.str();
    // Adds a line end only where one is missing, so that a text already ending in one gets no
    // blank line.
    if (!shown.empty() && shown.back() != '\n') shown += '\n';
    std::fputs(shown.c_str(), out);
    return {};
  }
  return result;
}

}  // namespace zel::server::cmd
