#pragma once
// Where Chromium-family browsers live: the automation tools' browsers folder
// (PLAYWRIGHT_BROWSERS_PATH), the distribution's packages, PATH, and the usual install
// paths of Google Chrome and Microsoft Edge. The roots are plain values so that tests
// can point them at folders of their own.

#include <optional>
#include <string>
#include <vector>

namespace brimlet::automation {

enum class BrowserKind {
  headless_shell,  // the separate headless build; never shows a window
  chromium,        // a full build (Chromium, Chrome, Edge): headed or new headless
};

struct Candidate {
  std::string path;
  BrowserKind kind = BrowserKind::chromium;
};

struct BrowserLocator {
  // The browsers folder with chromium-NNNN/ and chromium_headless_shell-NNNN/ inside.
  std::optional<std::string> browsers_path;
  // Folders of PATH, searched for the commands below by name.
  std::vector<std::string> search_path;
  // Absolute paths, best first.
  std::vector<std::string> headless_shells;
  std::vector<std::string> chromium;
  std::vector<std::string> chrome;
  std::vector<std::string> msedge;

  // Reads PLAYWRIGHT_BROWSERS_PATH and PATH, with this platform's install paths.
  static BrowserLocator from_environment();

  // The executables to try, best first, that exist and may be executed:
  // - headless without channel: the browsers folder's headless shell (highest build
  //   first, either folder layout), the system's headless shell, then full Chromium;
  // - channel "chromium": full Chromium (browsers folder, then system);
  // - channel "chrome" / "msedge": that browser's install paths;
  // - headed without channel: full Chromium.
  // An unknown channel fails with BrowserError.
  std::vector<Candidate> candidates(bool headless, const std::optional<std::string>& channel) const;

  // Every place candidates() looks at for these options, for error texts.
  std::vector<std::string> places(bool headless, const std::optional<std::string>& channel) const;
};

}  // namespace brimlet::automation
