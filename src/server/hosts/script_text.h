#pragma once
// The texts the setup script is made of, with @NAME@ markers that
// SetupScript replaces by checked (and, where they are shell words, quoted)
// values. Kept apart from the code that fills them so they read as shell.

namespace zel::server::hosts {

// The whole setup script; the files it installs go where @FILES@ stands.
extern const char kSetupScriptText[];
// /usr/local/sbin/zel-krl-fetch.
extern const char kFetcherText[];
// /etc/ssh/sshd_config.d/zel.conf.
extern const char kSshdConfText[];
// The systemd service and timer, and the cron line for hosts without systemd.
extern const char kServiceText[];
extern const char kTimerText[];
extern const char kCronText[];

}  // namespace zel::server::hosts
