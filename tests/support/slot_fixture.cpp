/*
 * Builds signed releases in memory, publishes them on the HTTPS test origin and prepares game
 * folders for an Installer to work on. signRelease addresses each file by the digest of its
 * content, and publish puts the bytes at those addresses, so manifest and served files agree
 * unless the test's change breaks that. A SlotFolder sets its seam first and then calls reopen,
 * which swaps the Installer; storeCatalog and install need that Installer open.
 */
#include "support/slot_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "alphaplan/paths.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "support/test_time.h"

namespace alpha::testing {

namespace fs = std::filesystem;
using alphaplan::Anchor;
using alphaplan::File;
using alphaplan::Manifest;

// ---- releases ----

std::string SignedRelease::catalogURL(const TestOrigin& origin) const { return origin.url(folder + "/.release.json"); }

std::string SignedRelease::servedPath(std::string_view path) const {
  return folder + "/f/" + sha256Hex(asBytes(content(path)));
}

const std::string& SignedRelease::content(std::string_view path) const {
  for (const auto& [p, c] : files) {
    if (p == path) return c;
  }
  throw std::out_of_range("no file " + std::string(path) + " in the release");
}

alphaplan::slotAsset SignedRelease::asset(std::string_view path) const {
  const std::string& c = content(path);
  return {sha256Hex(asBytes(c)), static_cast<int64_t>(c.size())};
}

SignedRelease signRelease(int64_t sequence, ReleaseFiles files, std::string folder,
                          const std::function<void(Manifest&)>& change, const Ed25519KeyPair& by,
                          const alphaplan::PathCheck& check) {
  SignedRelease r;
  r.files = std::move(files);
  r.folder = std::move(folder);
  Manifest& m = r.manifest;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = sequence;
  m.Release = format("r%d", sequence);
  m.IssuedAt = kNow - 3600;
  m.ExpiresAt = kNow + 86400;
  for (const auto& [path, content] : r.files) {
    const std::string sha = sha256Hex(asBytes(content));
    m.Files.push_back(
        File{path, std::string(kFilesOrigin) + r.folder + "/f/" + sha, static_cast<int64_t>(content.size()), sha});
  }
  // change runs once Files is filled, so it can alter or drop entries, and before signing and
  // anchoring, so envelope and anchor both cover its edits.
  if (change) change(m);
  alphaplan::PathCheck rule = check;
  if (!rule) rule = [](std::string_view p) { return alphaplan::SafePath(p); };
  auto env = alphaplan::signManifest(m, by.seed, rule);
  EXPECT_TRUE(env.has_value()) << env.error().text();
  // A failed signing marks the test as failed but does not stop it; the release then carries an
  // empty envelope.
  r.envelope = env.value_or("");
  // The anchor's digest covers the encoded manifest, not the envelope; publishHead records the
  // envelope's digest separately.
  r.anchor = Anchor{m.Sequence, sha256Hex(asBytes(json::encode(m)))};
  return r;
}

void publish(const TestOrigin& origin, const SignedRelease& r) {
  origin.write(r.folder + "/.release.json", r.envelope);
  for (const File& f : r.manifest.Files) {
    // A file the test added to the manifest by hand has no content to serve.
    for (const auto& [path, content] : r.files) {
      // Matched by path but stored under the manifest's digest: if change altered SHA256, the
      // original content is served at the altered address.
      if (path == f.Path) origin.write(r.folder + "/f/" + f.SHA256, content);
    }
  }
}

void publishHead(const TestOrigin& origin, const SignedRelease& r) {
  alphaplan::releaseHead h;
  h.Schema = 1;
  h.Channel = "alpha";
  h.Anchor = r.anchor;
  h.EnvelopeSHA256 = sha256Hex(asBytes(r.envelope));
  h.EnvelopeSize = static_cast<int64_t>(r.envelope.size());
  h.ExpiresAt = r.manifest.ExpiresAt;
  auto env = alphaplan::signReleaseHead(h, signingKey().seed, kNow);
  // A fatal assertion returns from this function, so a head that failed to sign is never written.
  ASSERT_TRUE(env.has_value()) << env.error().text();
  origin.write(alphaplan::kHeadPath, *env);
}

// ---- doubles ----

Result<HTTPResponse> FilesOriginHTTP::Do(const Context& ctx, const HTTPRequest& req) {
  // The added slash keeps a longer host name that merely begins with the same text from being
  // rerouted.
  if (!req.URL.starts_with(std::string(kFilesOrigin) + "/")) return target_->Do(ctx, req);
  HTTPRequest sent = req;
  // The cut leaves the path with its slash: kFilesOrigin + "/a/f/1" becomes origin_ + "/a/f/1".
  sent.URL = origin_ + req.URL.substr(kFilesOrigin.size());
  return target_->Do(ctx, sent);
}

Result<uint64_t> SpaceEnv::availableBytes(std::string_view folder) {
  // Counted before the answer is chosen, so faked and real queries both show up.
  ++queries;
  if (space) return space();
  return target().availableBytes(folder);
}

// ---- folders ----

SlotFolder::SlotFolder(const TestOrigin& origin) {
  auto real = platform::systemEnv().newUpdateHTTP(origin.httpOptions());
  EXPECT_TRUE(real.has_value()) << real.error().text();
  if (real) engine.http = std::make_shared<FilesOriginHTTP>(*real, origin.origin());
  origins = {origin.origin(), std::string(kFilesOrigin)};
  reopen();
}

SlotFolder::~SlotFolder() { close(); }

void SlotFolder::reopen() {
  // The old Installer is closed before another opens on the same folder; if opening fails, in
  // stays null and the test is marked failed.
  close();
  const Bytes key(signingKey().publicKey.begin(), signingKey().publicKey.end());
  auto opened = alphaplan::OpenSlotInstaller(env, dir.path().string(), key, origins,
                                             [](std::string_view p) { return alphaplan::SafePath(p); });
  ASSERT_TRUE(opened) << opened.error().text();
  in = std::move(*opened);
}

void SlotFolder::close() {
  // The tests judge what reached the disk; the folder handle's closing adds nothing.
  if (in) ignoreError(in->Close());
  in.reset();
}

void SlotFolder::useClock(Clock& clock) {
  // Only the address is kept, so clock must outlive its use by this folder.
  engine.clockOverride = &clock;
  reopen();
}

void SlotFolder::write(const std::string& rel, const std::string& content) const { dir.write(rel, content); }

bool SlotFolder::exists(const std::string& rel) const { return fs::exists(dir / rel); }

void SlotFolder::kit(const SignedRelease& r) {
  for (const auto& [path, content] : r.files) write(path, content);
  write(std::string(alphaplan::kBaseCatalogFile), r.envelope);
}

void SlotFolder::storeCatalog(const SignedRelease& r) {
  EXPECT_FALSE(alphaplan::storeSlotCatalog(*in, r.anchor, asBytes(r.envelope)));
}

void SlotFolder::install(const SignedRelease& r, const std::optional<Anchor>& hold) {
  for (const auto& [path, content] : r.files) write(path, content);
  storeCatalog(r);
  // The state is written last and refers, through r.anchor, to the catalog stored just before it.
  alphaplan::slotState s = alphaplan::newSlotState(r.anchor);
  s.Hold = hold;
  EXPECT_FALSE(in->json(alphaplan::kActiveFile, s));
}

std::map<std::string, std::string> SlotFolder::liveTree() const {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir.path()).generic_string();
    if (rel == ".update") {
      // Keeps the walk out of .update; continue alone would skip only the folder's own entry and
      // still visit what lies in it.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      tree[rel] = "folder";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tree[rel] = sha256Hex(asBytes(content));
  }
  return tree;
}

}  // namespace alpha::testing
