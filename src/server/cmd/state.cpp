/*
 * Creates and opens the state directory that the admin commands and the server share: keys,
 * configuration and database. InitState fills an empty directory once. After that OpenState checks
 * the directory's owner and mode, reads the configuration and builds the issuer, store, service
 * and accounts on top of each other, in that order. The loaders for the separate keys can also be
 * called alone, and some of them create a missing file.
 */
#include "server/cmd/state.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "protocol/ssh_wire.h"
#include "server/accounts/totp.h"
#include "server/keys/key_file.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_store.h"

namespace zel::server::cmd {

// The other paths are built from dir, and members are initialized in the order the class declares
// them, so dir has to be declared first. No slash is trimmed: "/srv/z/" gives
// "/srv/z//config.toml", which names the same file.
StatePaths::StatePaths(std::string d)
    : dir(std::move(d)),
      config(dir + "/config.toml"),
      signing_key(dir + "/signing_key.pem"),
      ca_key(dir + "/ca_key.pem"),
      ca_pub(dir + "/ca.pub"),
      host_ca_key(dir + "/host_ca_key.pem"),
      host_ca_pub(dir + "/host_ca.pub"),
      totp_key(dir + "/totp.key") {}

// Narrows the CA to user certificates: whoever holds this issuer cannot ask it for another type.
// Only the certificate's blob is passed on.
Result<Bytes> UserCertIssuer::Issue(const approval::CertSpec& spec) {
  ZEL_TRY_ASSIGN(auto cert, ca_.Issue(ca::CertType::kUser, spec));
  return std::move(cert.blob);
}

// Names the person for the audit trail. When ann runs a command through sudo as user zel, the
// entry names ann, acting as zel; when zel runs it directly, it names zel alone.
audit::Actor AdminActor() {
  const passwd* pw = ::getpwuid(::getuid());
  // The name is copied at once, because getpwuid returns storage that a later call may overwrite.
  // An account without an entry, as is common in containers, becomes for example "uid1000".
  const std::string os_user = pw != nullptr ? pw->pw_name : "uid" + std::to_string(::getuid());
  // Run through sudo as the state's owner, the person is who ran sudo.
  // Whoever can set the variable as the owner could forge the database
  // too, so it is taken as told.
  const char* sudo = std::getenv("SUDO_USER");
  if (sudo != nullptr && *sudo != '\0' && std::string_view(sudo) != os_user) return audit::Actor::Admin(sudo, os_user);
  return audit::Actor::Admin(os_user);
}

namespace {

// Who owns the state, and how to act as them: usually root has run an
// admin command on the service user's state.
Error NotOurs(const std::string& dir, uid_t owner) {
  // A uid without a usable account name gets the message with the number, since a sudo command
  // could not be suggested for it.
  const passwd* pw = ::getpwuid(owner);
  if (pw == nullptr || pw->pw_name == nullptr || *pw->pw_name == '\0') {
    return Errorf("state directory %s belongs to uid %u; run the command as that user", dir.c_str(),
                  static_cast<unsigned>(owner));
  }
  const std::string name = TerminalSafe(pw->pw_name);
  return Errorf("state directory %s belongs to user %s; run the command as that user: sudo -u %s zel-gateway ...",
                dir.c_str(), name.c_str(), name.c_str());
}

// Lets a state be used only if it is a directory that belongs to the effective user and is closed
// to others. stat follows symbolic links, so a link to such a directory is accepted and the checks
// apply to its target.
Result<void> CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(Errorf("no state in %s (make one with 'zel-gateway init --state %s')", dir.c_str(), dir.c_str()));
    }
    return Fail(SysError("open state", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("state %s is not a directory", dir.c_str()));
  // This holds for root too. Files that root created here would belong to root, and the service
  // user could then fail to open them.
  if (st.st_uid != ::geteuid()) return Fail(NotOurs(dir, st.st_uid));
  // Any permission bit for group or others is refused: 0750 & 077 leaves 050, while 0700 & 077
  // leaves 0.
  if ((st.st_mode & 077) != 0) {
    return Fail(Errorf("state directory %s is open to other users (mode %04o); run chmod 700 %s", dir.c_str(),
                       static_cast<unsigned>(st.st_mode & 07777), dir.c_str()));
  }
  return {};
}

}  // namespace

// An absolute path is used as it stands; any other is taken relative to the state directory and
// not to the working directory, so "data/z.db" means the same file wherever the command is
// started.
std::string DatabasePath(const StatePaths& p, const config::Config& c) {
  return c.storage.database.starts_with("/") ? c.storage.database : p.dir + "/" + c.storage.database;
}

namespace {

// The configured engine: the SQLite file of the state, or the PostgreSQL
// database several instances share.
Result<std::unique_ptr<store::Store>> OpenDatabase(const StatePaths& p, const config::Config& c, bool must_exist) {
  // must_exist has no effect on this branch; it concerns only the SQLite file. Any engine other
  // than "postgres" ends up at SQLite below.
  if (c.storage.engine == "postgres") {
    store::PostgresOptions o;
    o.conninfo = c.storage.url;
    o.statement_timeout = c.storage.statement_timeout;
    return store::OpenPostgres(o);
  }
  const std::string path = DatabasePath(p, c);
  // It may lie outside the state directory, whose mode guards the rest.
  if (must_exist) ZEL_TRY_WRAP(keys::CheckPrivateFile(path), "open database");
  // A writer waits for another no longer than a statement may run.
  return store::OpenSqlite(path, {.busy_timeout = c.storage.statement_timeout, .must_exist = must_exist});
}

// The host CA: its key (0600, never replacing one) and its line (0644).
Result<ca::CAKey> makeHostCA(const StatePaths& p) {
  // The key is saved before its public line is written, so the line on disk never belongs to a key
  // that could not be stored.
  ZEL_TRY_ASSIGN_WRAP(auto&& key, ca::CAKey::Generate(), "make host CA key");
  ZEL_TRY_WRAP(key.Save(p.host_ca_key), "save host CA key");
  ZEL_TRY(WriteFileAtomic(p.host_ca_pub, key.PublicKeyLine(kHostCAComment) + "\n", 0644));
  return std::move(key);
}

}  // namespace

// Makes the key on first use, then reads it back from the file even when it was just made, so a
// new key passes the same loading as an old one.
Result<push::VapidKey> LoadVapidKey(const StatePaths& p, const config::Config& c) {
  const std::string& file = c.push.vapid_key_file;
  const std::string path = file.starts_with("/") ? file : p.dir + "/" + file;
  struct stat st {};
  // Only a missing file leads to a new key. With lstat a dangling link counts as present, and
  // nothing is generated for it; other errors are left for Load to report.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ZEL_TRY_ASSIGN_WRAP(auto&& made, push::VapidKey::Generate(), "make VAPID key");
    ZEL_TRY_WRAP(made.Save(path), "save VAPID key");
  }
  auto key = push::VapidKey::Load(path);
  if (!key) return Fail(std::move(key.error()).Wrap("load VAPID key"));
  return key;
}

Result<config::Config> LoadStateConfig(const StatePaths& paths) {
  ZEL_TRY(CheckPrivateDir(paths.dir));
  // Read as key files are: the file may hold the database's password.
  ZEL_TRY_ASSIGN_WRAP(auto&& text, keys::ReadPrivateFile(paths.config, kMaxConfigSize), "read configuration");
  // The outcome is kept instead of returned at once, so that the text is wiped when parsing fails
  // as well.
  auto cfg = config::ParseConfig(text, paths.config);
  crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return cfg;
}

// Adds a host CA to a state that has none. OpenState comes first, so the directory, configuration
// and database have been checked before a key is written. The new key is not put into the CA
// object opened here.
Result<std::string> AddHostCA(const std::string& dir) {
  ZEL_TRY_ASSIGN(auto st, OpenState(dir));
  if (st->ca->HostCA() != nullptr) {
    return Fail(Errorf("%s has a host CA already (%s)", dir.c_str(), st->ca->HostCA()->Fingerprint().c_str()));
  }
  ZEL_TRY_ASSIGN(auto key, makeHostCA(st->paths));
  const audit::Actor who = AdminActor();
  ZEL_TRY(st->service->Note(audit::kHostCAAdded, who, st->paths.dir, {{"host_ca_fingerprint", key.Fingerprint()}}));
  return key.PublicKeyLine(kHostCAComment);
}

// Checks the directory itself, so it can be called without OpenState, which does not load this
// key.
Result<keys::AnswerSigner> LoadSigningKey(const StatePaths& paths) {
  ZEL_TRY(CheckPrivateDir(paths.dir));
  ZEL_TRY_ASSIGN_WRAP(auto&& key, keys::AnswerSigner::Load(paths.signing_key), "load signing key");
  return key;
}

// Returns the key, or empty bytes when there is no file and create is false. OpenState passes that
// empty value on to the accounts, so a state without this key still opens; InitState asks for
// creation.
Result<Bytes> LoadTotpKey(const StatePaths& paths, bool create) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is never replaced by a
  // fresh key.
  if (::lstat(paths.totp_key.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("open", paths.totp_key, errno));
    if (!create) return Bytes();
    Bytes key(accounts::kSealKeySize);
    ZEL_TRY(crypto::RandomBytes(key));
    std::string text = Base64Encode(key) + "\n";
    // The result is held back until the encoded text has been wiped; returning straight from the
    // failed write would leave the key's text in memory.
    auto ok = WriteFileAtomic(paths.totp_key, text, 0600);
    crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    ZEL_TRY(ok);
    return key;
  }
  // Read under the checks private keys get (owner, mode, size).
  ZEL_TRY_ASSIGN(auto&& text, keys::ReadKeyFile(paths.totp_key));
  // The file ends in the line break written above, which has to go before decoding.
  auto key = Base64Decode(Trim(text, " \n"));
  crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  // The length is checked after decoding, so valid base64 of another size is refused as well: 32
  // bytes make 44 characters.
  if (!key || key->size() != accounts::kSealKeySize) {
    return Fail(Errorf("%s: not a 32-byte key in base64", paths.totp_key.c_str()));
  }
  return key;
}

// Opens an existing state and creates nothing. The order matters: the configuration names the
// database, the issuer needs the CA, and the service needs both the store and the issuer. If a
// step fails, the parts built so far are released along with st.
Result<std::unique_ptr<State>> OpenState(const std::string& dir) {
  ZEL_TRY(CheckPrivateDir(dir));
  // The pointers start out null and are filled in step by step. They hold objects on the heap, so
  // runServe can move the pointers out while references between the objects stay valid.
  auto st = std::make_unique<State>(State{StatePaths(dir), {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ZEL_TRY_ASSIGN(auto cfg, LoadStateConfig(st->paths));
  st->config = std::move(cfg);
  ZEL_TRY_ASSIGN(auto ca, ca::CAIssuer::Load(st->paths.ca_key, st->paths.host_ca_key));
  st->ca = std::make_unique<ca::CAIssuer>(std::move(ca));
  st->issuer = std::make_unique<UserCertIssuer>(*st->ca);
  ZEL_TRY_ASSIGN(auto db, OpenDatabase(st->paths, st->config, true));
  st->store = std::move(db);
  st->service = std::make_unique<approval::Service>(*st->store, *st->issuer, approval::SettingsFrom(st->config));
  // Creation is off here: making a new key for a state that lost its old one would not bring back
  // what the old one sealed.
  ZEL_TRY_ASSIGN(auto&& totp_key, LoadTotpKey(st->paths, false));
  st->accounts = std::make_unique<accounts::Accounts>(*st->store, std::move(totp_key));
  st->accounts->RequireSecondFactor(st->config.web.require_second_factor);
  st->accounts->LimitLocalLogin(st->config.web.local_login_group);
  // Without webhooks outbox stays null and the service gets no listener. Otherwise the service
  // receives a plain pointer while st keeps ownership, so the outbox has to outlive the service's
  // use of it.
  if (!st->config.webhooks.empty()) {
    st->outbox = std::make_unique<notify::Outbox>(*st->store, st->config.web.enabled ? st->config.web.public_url : "");
    st->service->SetListener(st->outbox.get());
  }
  return st;
}

// Builds a new state in a directory that is missing or empty. Nothing is rolled back on failure:
// files written so far remain, and the next attempt is refused until the directory is empty again.
Result<InitResult> InitState(const std::string& dir, std::string_view key_type) {
  // Checked before anything is made, so a wrong type leaves no directory behind.
  if (key_type != protocol::GatewayKeyEd25519 && key_type != protocol::GatewayKeyP256) {
    return Fail(Errorf("unknown key type %s (want ed25519 or p256)", std::string(key_type).c_str()));
  }
  // Creating the directory doubles as the test whether it exists. EEXIST is also the answer when a
  // plain file has this name; opendir then fails on it and reports the error.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Fail(SysError("create state directory", dir, errno));
    // An existing directory is used only when it is empty and ours.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(SysError("open state directory", dir, errno));
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // readdir also returns "." and "..", which every directory has, so these two do not count as
      // content.
      if (n != "." && n != "..") empty = false;
    }
    ::closedir(d);
    if (!empty) return Fail(Errorf("%s already holds a state; refusing to overwrite it", dir.c_str()));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
    if (st.st_uid != ::geteuid()) return Fail(NotOurs(dir, st.st_uid));
    // An empty directory made beforehand often has mode 0755. It is tightened before the first key
    // is written, and CheckPrivateDir would refuse it later otherwise.
    if (::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod", dir, errno));
  }
  InitResult out{StatePaths(dir), {}, {}, {}, {}, {}, {}};
  // p refers into out, so the paths reported to the caller are the very ones used for writing.
  const StatePaths& p = out.paths;

  ZEL_TRY_ASSIGN_WRAP(auto&& signing, keys::AnswerSigner::Generate(key_type), "make signing key");
  ZEL_TRY_WRAP(signing.Save(p.signing_key), "save signing key");
  out.signing_key_type = signing.KeyType();
  out.signing_key_id = signing.SignerID();

  ZEL_TRY_ASSIGN_WRAP(auto&& ca, ca::CAKey::Generate(), "make CA key");
  ZEL_TRY_WRAP(ca.Save(p.ca_key), "save CA key");
  out.ca_line = ca.PublicKeyLine();
  out.ca_fingerprint = ca.Fingerprint();
  ZEL_TRY(WriteFileAtomic(p.ca_pub, out.ca_line + "\n", 0644));
  ZEL_TRY_ASSIGN(auto host_ca, makeHostCA(p));
  out.host_ca_line = host_ca.PublicKeyLine(kHostCAComment);
  out.host_ca_fingerprint = host_ca.Fingerprint();

  ZEL_TRY(WriteFileAtomic(p.config, config::DefaultConfigText(), 0600));
  if (auto ok = LoadTotpKey(p, true); !ok) return Fail(ok.error().Wrap("make second-factor key"));
  // The built-in defaults are used here and for the database, without reading back the
  // configuration file just written.
  if (auto vapid = LoadVapidKey(p, config::Config{}); !vapid) return Fail(vapid.error());
  // must_exist is false because no database has been made yet; OpenState passes true.
  ZEL_TRY_ASSIGN(auto db, OpenDatabase(p, config::Config{}, false));
  const audit::Actor who = AdminActor();
  store::AuditEvent ev{0,
                       Time::Now().ToUTC(),
                       std::string(audit::kGatewayInitialized),
                       who.Who(),
                       who.address(),
                       p.dir,
                       json::Object{{"signing_key_id", out.signing_key_id},
                                    {"signing_key_type", out.signing_key_type},
                                    {"ca_fingerprint", out.ca_fingerprint},
                                    {"host_ca_fingerprint", out.host_ca_fingerprint}}};
  // The event is written last, so a trail that contains it belongs to a state whose keys and
  // configuration were all saved.
  ZEL_TRY(db->Write([&](store::Tx& tx) { return tx.AppendAudit(ev); }));
  return out;
}

}  // namespace zel::server::cmd
