#pragma once
// Node and the npm packages of tests/browser (playwright-core, oidc-provider,
// pinned by its package-lock.json), for the tests that drive the system's
// Chromium or run the test OpenID provider.

#include <string>

namespace zel::testing {

// The folder of the browser scripts and their package.json.
std::string BrowserDir();

// The system's Chromium ($ZEL_CHROMIUM, else /usr/bin/chromium or
// chromium-browser), or "" when there is none.
std::string Chromium();

// The node program on PATH, or "" when there is none.
std::string NodeProgram();

// Makes sure every package package.json names is installed at its pinned
// version, running `npm ci --ignore-scripts` once when one is not (under a
// lock, so that tests running side by side neither install at once nor use
// a half-installed node_modules).
// Returns "" when they are there, else why not (no node or npm, npm failed).
std::string EnsureBrowserPackages();

// The real zel client as the browser scripts run it: `dir`/zel.sh runs
// `zel_binary` with HOME and TMPDIR of its own under `dir`, `shim_dir`
// first on PATH (the test sshd's ssh), ZEL_GATEWAY set, and standard input
// from $ZEL_STDIN_FILE. Returns the script's path, or "" when it could not
// be written.
std::string WriteZelRunner(const std::string& dir, const std::string& zel_binary, const std::string& gateway_url,
                           const std::string& shim_dir);

}  // namespace zel::testing
