// alpha-release: the operators' tool that makes the signing key, publishes releases
// into an origin folder, signed exactly as the launcher verifies them, and assembles
// complete installation folders (kits) from a published release.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "alphaplan/update.h"
#include "base/bytes.h"
#include "base/error.h"
#include "platform/env.h"

namespace alpha::release {

// Every operation takes its files, time and randomness from env (the program's entry
// hands down platform::systemEnv()).

// The private key file holds the 32-byte seed (random bytes of env) as 64 hex
// characters and a line break; it is created with mode 0600 and never overwritten.
Result<std::string> keygen(platform::Env& env, const std::string& keyPath);  // the public key in hex
Result<Bytes> loadSeed(platform::Env& env, const std::string& keyPath);
// A public key given as 64 hex characters, or the name of a file that holds them.
Result<Bytes> loadPublic(platform::Env& env, const std::string& text);

struct PublishOptions {
  std::string ReleaseDir;
  std::string OriginDir;
  std::string BaseURL;  // https://host[:port][/prefix]: files are served at BaseURL + "/files/<sha256>"
  int64_t Sequence = 0;
  std::string Release;
  int64_t MinLauncher = 0;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  // Packs for a fresh install: split the release into Packs packs of about equal size,
  // or (PackSize > 0) into packs of about PackSize bytes of content each. Neither: no
  // packs. Packs need a base URL without a path: a launcher looks for the pack index
  // beside "/.release.json" and for the packs below "/packs/" at the host's root.
  int Packs = 0;
  int64_t PackSize = 0;
  // Publish a release that is already expired, or issued so far ahead that every
  // launcher refuses it until then. Without it such a release is refused.
  bool Force = false;
  // Called with a release file's path after its content was found new and before it is
  // stored; tests change the file there. A file that changes in between is refused.
  std::function<void(const std::string& path)> BeforeStore;
};

struct Published {
  alphaplan::Anchor Anchor;
  size_t Files = 0;
  int64_t Bytes = 0;
  int64_t EnvelopeSize = 0;
  size_t StoredObjects = 0;  // contents newly copied into files/
  size_t Packs = 0;          // packs written for this release
  int64_t PackBytes = 0;     // their total size
  size_t Unpacked = 0;       // contents left out of the packs (too large for one pack)
};

// Writes files/<sha256> for every new content, each flushed to disk with its folder and
// named by the digest of the bytes written; then, when asked, the packs
// packs/<sha256>.tar.gz (each content of the release in one pack, except contents too
// large for any pack and the launcher's own executable, which a fresh install never
// writes); then signs and writes ".release.json", ".release.head.json" and, with packs,
// ".packs.json" (each through a flushed temporary file and a rename, in that order, so
// that a launcher never meets an index of a release it cannot have yet). Publishing
// without packs removes a ".packs.json" left by an earlier release. The same release
// folder and options give the same bytes in every file.
// Refuses a sequence that is not above the one already published with the same key, and
// (unless forced) a release that launchers would refuse for its time window.
Result<Published> publish(platform::Env& env, const PublishOptions& opts, std::span<const uint8_t> seed);

struct OriginReport {
  alphaplan::Manifest Manifest;
  alphaplan::Anchor Anchor;
  int64_t EnvelopeSize = 0;
  std::optional<alphaplan::releaseHead> Head;
  // The pack index, when the origin has one that verifies.
  std::optional<alphaplan::packIndex> PackIndex;
  // The manifest's distinct contents and, with checkFiles, how many of them the packs
  // deliver.
  size_t Contents = 0;
  size_t PackedContents = 0;
  // Everything wrong that does not stop the reading (a stale head, missing objects,
  // damaged packs).
  std::vector<std::string> Problems;
};

// Reads and verifies the origin folder's documents with the public key, each read only up
// to the size a launcher accepts. checkTime applies the validity windows at now;
// checkFiles checks every files/<sha256> object and every pack the index lists: its size
// and SHA-256, and each entry (a regular file named by the SHA-256 of its content, which
// the manifest lists, once in all the packs).
Result<OriginReport> inspectOrigin(platform::Env& env, const std::string& originDir, std::span<const uint8_t> publicKey,
                                   int64_t now, bool checkTime, bool checkFiles);

struct KitOptions {
  std::string ReleaseDir;
  std::string OriginDir;
  std::string OutDir;
};

struct Kit {
  alphaplan::Manifest Manifest;
  alphaplan::Anchor Anchor;
  int64_t Bytes = 0;
};

// A complete installation folder for the release the origin publishes: every file of the
// origin's verified manifest (validity window checked at now), copied from ReleaseDir and
// checked against its size and SHA-256, and the manifest's envelope, byte for byte, as
// .update/base.release.json (folder 0700, file 0600), written last. OutDir must be an
// empty folder or not exist yet. On failure whatever was created is removed again.
Result<Kit> kit(platform::Env& env, const KitOptions& opts, std::span<const uint8_t> publicKey, int64_t now);

// The command line; returns the exit status (0 ok, 1 failure, 2 usage). "now" is the
// wall time of env's clock.
int run(platform::Env& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace alpha::release
