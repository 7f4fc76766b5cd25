#pragma once
// The state directory: everything a Gateway keeps, in one owner-only place.
//
//   config.toml       the configuration (commented defaults from init)
//   signing_key.pem   the key poll answers are signed with
//   ca_key.pem        the SSH user certificate authority's key
//   ca.pub            its public key line, for sshd's TrustedUserCAKeys
//   host_ca_key.pem   the SSH host certificate authority's key, when there
//   host_ca.pub       is one (states made before it have none), and its line
//   gateway.db        the SQLite database (named in config.toml)
//   totp.key          the key approvers' second-factor secrets are sealed
//                     with (several instances on one database share it)
//
// The directory is 0700 and the files 0600 (the .pub files 0644); the admin commands
// open the same files as the server, so the directory's permissions are what
// keeps other users and the network away from them.

#include <memory>
#include <string>

#include "base/error.h"
#include "server/accounts/accounts.h"
#include "server/approval/approval.h"
#include "server/ca/cert.h"
#include "server/config/config.h"
#include "server/keys/answer_signer.h"
#include "server/notify/notify.h"
#include "server/push/vapid.h"
#include "server/store/store.h"

namespace zel::server::cmd {

inline constexpr const char* kDefaultStateDir = "/var/lib/zel-gateway";
// The comment of the host CA's public key line (host_ca.pub, the API).
inline constexpr std::string_view kHostCAComment = "zel-gateway-host-ca";

struct StatePaths {
  explicit StatePaths(std::string dir);
  std::string dir, config, signing_key, ca_key, ca_pub, host_ca_key, host_ca_pub, totp_key;
};

// The service's certificates: user certificates from the CA.
class UserCertIssuer : public approval::CertIssuer {
 public:
  explicit UserCertIssuer(const ca::CAIssuer& ca) : ca_(ca) {}
  Result<Bytes> Issue(const approval::CertSpec& spec) override;
  Bytes CAPublicKey() const override { return ca_.UserCA().PublicKeyBlob(); }

 private:
  const ca::CAIssuer& ca_;
};

// An opened state: configuration, database, keys and the service on them.
struct State {
  StatePaths paths;
  config::Config config;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<ca::CAIssuer> ca;
  std::unique_ptr<UserCertIssuer> issuer;  // on `ca`
  std::unique_ptr<approval::Service> service;
  std::unique_ptr<accounts::Accounts> accounts;
  // With webhooks configured, what this process decides is left here for
  // the running server to send (serve itself sends at once instead).
  std::unique_ptr<notify::Outbox> outbox;
};

// Opens an existing state. Refuses a directory that others may enter, read
// or write ("state directory %s is open to other users (mode %04o); ..."),
// and a configuration or SQLite file that fails keys::CheckPrivateFile.
Result<std::unique_ptr<State>> OpenState(const std::string& dir);

// The configuration of a state, read under the owner and mode checks of a
// key file (keys::ReadPrivateFile) and at most kMaxConfigSize bytes, from a
// directory OpenState would take.
inline constexpr std::size_t kMaxConfigSize = 1 << 20;
Result<config::Config> LoadStateConfig(const StatePaths& paths);

// The SQLite file of a state: storage.database, relative to its directory.
std::string DatabasePath(const StatePaths& paths, const config::Config& config);

// The key that seals second-factor secrets: empty when the state has none
// yet, made first (0600) when `create` is set.
Result<Bytes> LoadTotpKey(const StatePaths& paths, bool create);

// The VAPID key push notices are sent with ([push] vapid_key_file, relative
// to the state directory), made first (owner-only) when missing.
Result<push::VapidKey> LoadVapidKey(const StatePaths& paths, const config::Config& config);

// The answer-signing key of a state.
Result<keys::AnswerSigner> LoadSigningKey(const StatePaths& paths);

struct InitResult {
  StatePaths paths;
  std::string ca_line;
  std::string ca_fingerprint;
  std::string host_ca_line, host_ca_fingerprint;
  std::string signing_key_type, signing_key_id;
};
// Makes a new state: the directory (0700), both keys, the configuration and
// the database. Refuses a directory that holds anything.
Result<InitResult> InitState(const std::string& dir, std::string_view key_type);

// Gives a state made before host CAs its host CA key and host_ca.pub;
// refuses a state that has one. Returns the public key line.
Result<std::string> AddHostCA(const std::string& dir);

// The person running an admin command, for the audit trail ("admin:NAME",
// "local"): the OS user running it, or SUDO_USER when that one ran it
// through sudo as another (recorded as os_user in the events' details).
audit::Actor AdminActor();

}  // namespace zel::server::cmd
