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

}  // namespace zel::testing
