// Releases published for a fresh install: the signed manifest, its packs (archives made
// by the real pack writer, or raw archives that break the pack rules on purpose) and the
// signed pack index, served by the real HTTPS test origin, and a folder that holds only
// the launcher and alpha.ini.
//
// The pack index lives beside the manifest at the fixed path "/.packs.json" of the
// manifest's origin. So that every test has its own index, the manifest is named on a
// stand-in origin, kReleaseOrigin, whose requests the folder's update client sends to
// one folder of the test origin ("/" + name); kFilesOrigin goes to the test origin's top
// as in slot_fixture.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alphaplan/update.h"
#include "net/http.h"
#include "support/slot_fixture.h"
#include "support/test_origin.h"

namespace alpha::testing {

inline constexpr std::string_view kReleaseOrigin = "https://release.example";

// The update client of a fresh-install folder: a request whose URL starts with one of
// the prefixes goes to its replacement instead; any other goes out unchanged.
class RoutedHTTP final : public HTTPDoer {
 public:
  RoutedHTTP(std::shared_ptr<HTTPDoer> target, std::vector<std::pair<std::string, std::string>> routes)
      : target_(std::move(target)), routes_(std::move(routes)) {}
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override;

 private:
  std::shared_ptr<HTTPDoer> target_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

// ---- archives ----

// A pack made by the pack writer: one entry per content, named by its SHA-256.
std::string packArchive(const std::vector<std::string>& contents);

// One entry of a raw tar archive, as a hostile origin could write it.
struct RawEntry {
  std::string name;
  std::string content;
  char type = '0';
  // The size the header announces; -1: the content's size.
  int64_t size = -1;
  std::string linkName{};
};
// A ustar archive of entries (each header followed by its content, padded to 512
// bytes) and the two zero blocks at the end, unless cutAt >= 0 cuts it there.
std::string rawTar(const std::vector<RawEntry>& entries, int64_t cutAt = -1);
// One gzip member holding data.
std::string gzipOf(std::string_view data);

// ---- a release with packs ----

// A folder of the test origin that offers one release for a fresh install.
class PackOrigin {
 public:
  // Serves below "/" + name, which the test origin makes new and empty.
  PackOrigin(const TestOrigin& origin, std::string name);

  // The manifest URL the launcher is given: kReleaseOrigin + "/.release.json".
  static std::string manifestURL();
  // The release's folder for signRelease: its files are served below it.
  const std::string& folder() const { return folder_; }

  // The served path and the index URL of the pack whose archive has digest sha256.
  std::string packPath(std::string_view sha256) const;
  static std::string packURL(std::string_view sha256);

  // Publishes r's manifest and files (the manifest also at kReleaseOrigin).
  void publish(const SignedRelease& r) const;
  // Publishes archives as r's packs and their signed index (for r's anchor); returns the
  // index. sizes, when given, are announced instead of the archives' real sizes.
  alphaplan::packIndex publishPacks(const SignedRelease& r, const std::vector<std::string>& archives,
                                    const std::vector<int64_t>& sizes = {}) const;
  // Serves content at a pack's path, as a broken or hostile origin would.
  void serve(std::string_view sha256, std::string_view content) const;

 private:
  const TestOrigin* origin_;
  std::string folder_;
};

// A game folder holding only the launcher and alpha.ini, whose Installer trusts the test
// origin, kFilesOrigin and kReleaseOrigin (sent to the PackOrigin's folder).
struct FreshFolder : SlotFolder {
  FreshFolder(const TestOrigin& origin, const PackOrigin& packs);

  static constexpr std::string_view kLauncher = "launcher of the player";
  static constexpr std::string_view kConfig = "[alpha]\nplayer=1\n";
};

}  // namespace alpha::testing
