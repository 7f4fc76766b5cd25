/*
 * Tells the user whether a newer zel is published and, for the update command, fetches the package
 * and prints the install command. Reading the release index, choosing a step and downloading are
 * left to the update subsystem; the code here turns its results into text. reportUpdate puts a
 * failure into its one line, while runUpdate returns it to the caller.
 */
#include "client/cli/update.h"

#include "base/look_path.h"
#include "base/strings.h"
#include "client/cli/settings.h"
#include "client/update/check.h"
#include "client/update/download.h"
#include "client/update/release_index.h"

namespace zel::cli {

std::unique_ptr<Command> newUpdateCmd() {
  auto cmd = std::make_unique<Command>("update", "Download the newer zel, check it, and show how to install it");
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings&) {
    update::UpdateInputs in;
    in.running = Version;
    in.os = update::buildOS();
    in.arch = update::buildArch();
    in.lookup = LookPath;
    return runUpdate(stdout, in);
  });
  return cmd;
}

// "dev" is tested before newerVersion because it is no version number to compare. "up to date" is
// printed whenever newerVersion returns false.
void reportUpdate(std::FILE* out, std::string_view running, const update::Options& opts) {
  auto published = update::fetchPublishedVersion(opts);
  if (!published) {
    std::fprintf(out, "could not check for updates: %s\n", published.error().Text().c_str());
  } else if (running == "dev") {
    std::fprintf(out, "latest published: %s (this is a dev build)\n", TerminalSafe(*published).c_str());
  } else if (update::newerVersion(*published, running)) {
    std::fprintf(out, "newer version published: %s \u2014 %s\n", TerminalSafe(*published).c_str(),
                 opts.downloads_url.c_str());
  } else {
    std::fprintf(out, "up to date\n");
  }
}

// Each step handled below prints its advice and returns, so only a plan with a package for this
// machine reaches the download at the end. A new Step value needs its own branch above that point,
// or it would be treated as a download.
Result<void> runUpdate(std::FILE* out, const update::UpdateInputs& in) {
  using Step = update::UpdatePlan::Step;
  ZEL_TRY_ASSIGN_WRAP(auto plan, update::planUpdate(in), "could not check for updates");
  // The release server's text: shown, never able to drive the terminal.
  const std::string published = TerminalSafe(plan.published);
  const char* downloads = in.options.downloads_url.c_str();
  if (plan.step == Step::kDevBuild) {
    std::fprintf(out, "latest published: %s (this is a dev build \u2014 nothing to update)\n", published.c_str());
    return {};
  }
  if (plan.step == Step::kUpToDate) {
    std::fprintf(out, "zel %s is up to date\n", in.running.c_str());
    return {};
  }
  std::fprintf(out, "zel %s is available (this is %s).\n", published.c_str(), in.running.c_str());
  if (plan.step == Step::kMacOS) {
    std::fprintf(out, "On macOS zel comes with the ZEL desktop app. Open ZEL and press Update, or get it from %s\n",
                 downloads);
    return {};
  }
  if (plan.step == Step::kWindows) {
    std::fprintf(out, "Download zel-cli-windows.zip from %s and run install.bat from it.\n", downloads);
    return {};
  }
  if (plan.step == Step::kDownloadsPage) {
    std::fprintf(out, "Get it from %s\n", downloads);
    return {};
  }
  // The install command is printed only after downloadPackage has succeeded with the plan's
  // digest. The path is shell-quoted because the user pastes the line into a shell, where a blank
  // in a directory name would split it.
  ZEL_TRY_ASSIGN_WRAP(auto path, update::downloadPackage(plan.url, plan.digest, in.options.download_timeout),
                      "could not download the update");
  std::fprintf(out, "Downloaded and checked. Install it with:\n\n  %s %s\n\n", plan.package.installer.c_str(),
               shellQuote(path).c_str());
  return {};
}

}  // namespace zel::cli
