#pragma once
// zel-gateway's command line: init, serve and the admin commands. Every
// command takes --state DIR; results go to standard output in plain lines
// with details indented by two spaces; an error comes back to main.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace CLI {
class App;
}

namespace zel::server::cmd {

// Parses the arguments (without the program name) and runs the command.
// Help output is a success. `out` takes the command's output.
Result<void> Run(std::vector<std::string> args, std::FILE* out);

// The commands themselves, for Run.
Result<void> runInit(const std::string& state, const std::string& key_type, std::FILE* out);
struct ServeFlags {
  std::string listen, tls_cert, tls_key;
  bool allow_plain_http = false;
};
Result<void> runServe(const std::string& state, const ServeFlags& flags, std::FILE* out);

Result<void> runDevices(const std::string& state, std::FILE* out);
Result<void> runDeviceApprove(const std::string& state, const std::string& code_or_id, const std::string& owner,
                              std::FILE* out);
Result<void> runDeviceRevoke(const std::string& state, const std::string& id, std::FILE* out);
Result<void> runDeviceOwner(const std::string& state, const std::string& id, const std::string& owner, std::FILE* out);
Result<void> runRequests(const std::string& state, bool pending, std::FILE* out);
// Who decides from the command line: the approver account of the person
// running the command (AdminActor). --as NAME is refused: another person
// decides at the pages, signed in as themselves.
struct DeciderFlags {
  std::string as;
};
Result<void> runRequestApprove(const std::string& state, const std::string& id, const DeciderFlags& who,
                               std::FILE* out);
Result<void> runRequestDeny(const std::string& state, const std::string& id, const std::string& reason,
                            const DeciderFlags& who, std::FILE* out);
Result<void> runServers(const std::string& state, std::FILE* out);
Result<void> runServerAdd(const std::string& state, const std::string& name, const std::vector<int>& ports,
                          const std::vector<std::string>& aliases, std::FILE* out);
Result<void> runServerRemove(const std::string& state, const std::string& name, std::FILE* out);
Result<void> runAudit(const std::string& state, const std::string& since, bool as_json, std::FILE* out);
Result<void> runApprovers(const std::string& state, std::FILE* out);
Result<void> runApproverAdd(const std::string& state, const std::string& name, const std::vector<std::string>& groups,
                            bool password_stdin, std::FILE* out);
Result<void> runApproverRemove(const std::string& state, const std::string& name, std::FILE* out);
Result<void> runApproverPasswd(const std::string& state, const std::string& name, bool password_stdin, std::FILE* out);
Result<void> runApproverGroups(const std::string& state, const std::string& name,
                               const std::vector<std::string>& groups, std::FILE* out);
Result<void> runPeople(const std::string& state, std::FILE* out);
Result<void> runPersonAdd(const std::string& state, const std::string& name, const std::vector<std::string>& groups,
                          std::FILE* out);
Result<void> runPersonRemove(const std::string& state, const std::string& name, std::FILE* out);
Result<void> runApproverTotp(const std::string& state, const std::string& name, bool remove, std::FILE* out);
Result<void> runCaKey(const std::string& state, std::FILE* out);
struct HostSetupFlags {
  std::string gateway_url, ca_bundle, interval = "5m";
  // Public key files of the host's keys to certify (host certificates).
  std::vector<std::string> host_keys;
};
Result<void> runHostSetup(const std::string& state, const std::string& name, const HostSetupFlags& flags,
                          std::FILE* out);

// backup FILE and restore FILE (backup.cpp): the SQLite database copied
// online through SQLite's backup, and put back.
void addBackupCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out);
Result<void> runBackup(const std::string& state, const std::string& file, std::FILE* out);
Result<void> runRestore(const std::string& state, const std::string& file, std::FILE* out);

// Reuse windows and the host CA (grants.cpp): grants list|end, host-ca
// init|show, added to the parser like the revocation commands.
void addGrantCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out);
Result<void> runGrants(const std::string& state, std::FILE* out);
Result<void> runGrantEnd(const std::string& state, const std::string& id, std::FILE* out);
Result<void> runHostCAInit(const std::string& state, std::FILE* out);
Result<void> runHostCAShow(const std::string& state, std::FILE* out);

// Locks and the revocation list (locks.cpp): lock, unlock, locks, krl,
// added to the parser; each runs against `state` and leaves its outcome in
// `result`.
void addRevocationCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out);

// The audit trail's chain: `audit verify [--json]` and `audit export --jsonl
// [--since ID]` under the `audit` command. Verify fails naming the first
// break.
void addAuditChainCommands(CLI::App& audit, std::string& state, Result<void>& result, std::FILE* out);
Result<void> runAuditVerify(const std::string& state, bool as_json, std::FILE* out);
Result<void> runAuditExport(const std::string& state, std::int64_t since, std::FILE* out);
Result<void> runLock(const std::string& state, const std::string& kind, const std::string& name,
                     const std::string& duration, const std::string& reason, std::FILE* out);
Result<void> runUnlock(const std::string& state, const std::string& kind, const std::string& name, std::FILE* out);
Result<void> runLocks(const std::string& state, std::FILE* out);
Result<void> runKrl(const std::string& state, const std::string& interval, std::FILE* out);
// "30m", "8h", "7d": how long a lock lasts.
Result<std::chrono::seconds> parseLockDuration(std::string_view text);
// The revocation list of the state as it stands, for a host to start with.
Result<Bytes> currentRevocationList(const std::string& state);

}  // namespace zel::server::cmd
