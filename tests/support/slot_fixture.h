// Installation folders and origins for the slot transaction tests: releases signed as an
// origin publishes them, their files served by the real HTTPS test origin, and game
// folders that stand on one of them (an unpacked kit, or an activated release with its
// stored catalog), with the seams a test turns: the clock, the Root, the free space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alphaplan/installer.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "base/clock.h"
#include "crypto/ed25519.h"
#include "net/http.h"
#include "platform/env.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"

namespace alpha::testing {

// The origin the file URLs of test catalogs name. A file URL may carry no port but 443
// or 8443, which a test server on an ephemeral port cannot have, so a SlotFolder's update
// client sends this origin's requests to the test origin.
inline constexpr std::string_view kFilesOrigin = "https://files.example";

// Catalog path -> content, in catalog order.
using ReleaseFiles = std::vector<std::pair<std::string, std::string>>;

// One release as an origin publishes it below a served folder ("/name").
struct SignedRelease {
  alphaplan::Manifest manifest;
  std::string envelope;
  alphaplan::Anchor anchor;
  ReleaseFiles files;
  std::string folder;

  // The URL of the catalog on origin: folder + "/.release.json".
  std::string catalogURL(const TestOrigin& origin) const;
  // The served path of a file's content (folder + "/f/" + digest).
  std::string servedPath(std::string_view path) const;
  // The content of a catalog path (it must be listed).
  const std::string& content(std::string_view path) const;
  alphaplan::slotAsset asset(std::string_view path) const;
};

// Signs release `sequence` with files whose contents are served below folder. change,
// when given, alters the manifest just before signing; check is the path rule the
// signer holds the manifest to (SafePath by default).
SignedRelease signRelease(int64_t sequence, ReleaseFiles files, std::string folder,
                          const std::function<void(alphaplan::Manifest&)>& change = {},
                          const Ed25519KeyPair& by = signingKey(), const alphaplan::PathCheck& check = {});

// Puts the catalog at its URL and every file's content at its served path.
void publish(const TestOrigin& origin, const SignedRelease& r);
// Publishes the signed release head of r at "/.release.head.json" (shared by every test
// of a program).
void publishHead(const TestOrigin& origin, const SignedRelease& r);

// The real update client, sending kFilesOrigin's requests to the test origin; every
// other request goes out unchanged.
class FilesOriginHTTP final : public HTTPDoer {
 public:
  FilesOriginHTTP(std::shared_ptr<HTTPDoer> target, std::string origin)
      : target_(std::move(target)), origin_(std::move(origin)) {}
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override;

 private:
  std::shared_ptr<HTTPDoer> target_;
  std::string origin_;
};

// An EngineEnv whose free space a test may answer.
class SpaceEnv final : public platform::EnvWrapper {
 public:
  explicit SpaceEnv(platform::Env& target) : EnvWrapper(target) {}
  // Null: the real volume's answer.
  std::function<Result<uint64_t>()> space;
  int queries = 0;
  Result<uint64_t> availableBytes(std::string_view folder) override;
};

// A game folder with an Installer that trusts the test origin and kFilesOrigin.
struct SlotFolder {
  explicit SlotFolder(const TestOrigin& origin);
  ~SlotFolder();
  SlotFolder(const SlotFolder&) = delete;
  SlotFolder& operator=(const SlotFolder&) = delete;

  // Closes the Installer and opens another on the folder with the seams as they are.
  void reopen();
  void close();
  // Reopens on clock.
  void useClock(Clock& clock);
  // Reopens with a double of type R (made from the real Root and args) in front of the
  // folder; it lives as long as the Installer.
  template <class R, class... Args>
  R& wrapRoot(Args&&... args) {
    R* made = nullptr;
    engine.wrapRoot = [&](platform::RootPtr inner) -> platform::RootPtr {
      auto wrapped = std::make_unique<R>(std::move(inner), std::forward<Args>(args)...);
      made = wrapped.get();
      return wrapped;
    };
    reopen();
    engine.wrapRoot = nullptr;
    return *made;
  }

  // An unpacked kit of r: its files and .update/base.release.json.
  void kit(const SignedRelease& r);
  // r activated: its files, its stored catalog and .update/active.json (with hold).
  void install(const SignedRelease& r, const std::optional<alphaplan::Anchor>& hold = {});
  void storeCatalog(const SignedRelease& r);
  // Writes a file below the folder (live or in .update), creating its folders.
  void write(const std::string& rel, const std::string& content) const;
  bool exists(const std::string& rel) const;

  // Every file and folder outside .update: relative path -> SHA-256 of the content, or
  // "folder". Two equal trees hold the same bytes at the same paths.
  std::map<std::string, std::string> liveTree() const;

  // The test origin and kFilesOrigin.
  std::vector<std::string> origins;
  TempDir dir;
  EngineEnv engine;
  SpaceEnv env{engine};
  alphaplan::InstallerPtr in;
};

}  // namespace alpha::testing
