#include "alphaplan/slot_plan.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace alpha::errors {

const Error kOldScheme =
    Error::make("instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta");
const Error kNoKitBase = Error::make("falta el catalogo firmado de la base del kit");

}  // namespace alpha::errors

namespace alpha::alphaplan {

namespace {

Error rejected(std::string_view why) { return errorf("%w: %s", errors::kRejected, why); }

}  // namespace

std::string catalogPath(std::string_view digest) {
  std::string path(kCatalogsFolder);
  path += '/';
  path += digest;
  path += ".json";
  return path;
}

// ---- slot state ----

slotState newSlotState(const Anchor& a) {
  slotState s;
  s.Schema = kSlotSchema;
  s.Active.Release = ".";
  s.Active.Anchor = a;
  return s;
}

bool validSlot(int schema, std::string_view release, int64_t sequence, std::string_view digest,
               const std::optional<Anchor>& hold) {
  if (schema != kSlotSchema || release != ".") return false;
  if (!validAnchor(Anchor{sequence, std::string(digest)})) return false;
  return !hold || (validAnchor(*hold) && hold->Sequence >= sequence);
}

bool validSlot(const slotState& s) {
  return validSlot(s.Schema, s.Active.Release, s.Active.Anchor.Sequence, s.Active.Anchor.Digest, s.Hold);
}

bool validSlotID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

Result<std::optional<slotState>> slotCurrent(Installer& in) {
  slotState s;
  if (Error err = in.readJSON(kActiveFile, s)) {
    if (isNotExist(err)) return std::optional<slotState>{};
    if (is(err, errors::kRejected)) return fail(errorf("%s: %w", kActiveFile, err));
    return fail(errorf("%w: %s: %w", errors::kRejected, kActiveFile, err));
  }
  const Anchor& a = s.Active.Anchor;
  if (s.Schema == 0 && releasePath(s.Active.Release, a.Sequence, a.Digest)) {
    return fail(errorf("%w: %s: %s", errors::kOldScheme, kActiveFile, s.Active.Release));
  }
  if (!validSlot(s)) return fail(rejected(format("%s: estado invalido", kActiveFile)));
  return std::optional<slotState>(std::move(s));
}

Result<std::optional<Active>> Installer::Current() {
  auto s = slotCurrent(*this);
  if (!s) return fail(s.error());
  if (!*s) return std::optional<Active>{};
  return std::optional<Active>((*s)->Active);
}

// ---- catalogs ----

Result<Anchor> slotCatalog(Installer& in, std::span<const uint8_t> envelope, bool checkTime, Manifest& out) {
  Manifest m;
  std::string digest;
  if (Error err = verifyCatalog(in, envelope, 0, checkTime, &digest, m)) return fail(err);
  for (const File& f : m.Files) {
    if (!in.allowed(f.Path)) return fail(rejected(format("ruta %q no administrada", f.Path)));
    if (!in.origin(f.URL)) return fail(rejected(format("url de %q fuera de los origenes", f.Path)));
  }
  Anchor a{m.Sequence, std::move(digest)};
  out = std::move(m);
  return a;
}

Error storeSlotCatalog(Installer& in, const Anchor& a, std::span<const uint8_t> envelope) {
  const std::string target = catalogPath(a.Digest);
  auto info = in.slotStat(target);
  if (!info) return info.error();
  if (*info) {
    auto stored = in.signedManifest(target);
    if (!stored) return stored.error();
    // The same payload may come back signed again; only then do the bytes change.
    if (std::equal(stored->begin(), stored->end(), envelope.begin(), envelope.end())) return {};
  }
  if (Error err = in.slotParents(target)) return err;
  return in.write(target, envelope);
}

Error loadSlotCatalog(Installer& in, const Anchor& a, bool checkTime, Manifest& out) {
  if (!validAnchor(a)) return rejected("ancla de catalogo invalida");
  const std::string path = catalogPath(a.Digest);
  auto data = in.signedManifest(path);
  if (!data) return data.error();
  Manifest m;
  auto got = slotCatalog(in, *data, checkTime, m);
  if (!got) return errorf("%s: %w", path, got.error());
  if (*got != a) {
    return rejected(format("%s: contiene la release %d-%s", path, got->Sequence, got->Digest));
  }
  out = std::move(m);
  return {};
}

Error slotBase(Installer& in, Manifest& out, slotBaseResult& base) {
  auto current = slotCurrent(in);
  if (!current) return current.error();
  if (*current) {
    base.state = **current;
    base.trustKit = false;
    // An installed release stays usable after its catalog has expired.
    return loadSlotCatalog(in, base.state.Active.Anchor, false, out);
  }
  auto data = in.signedManifest(kBaseCatalogFile);
  if (!data) {
    if (isNotExist(data.error())) return errors::kNoKitBase;
    return data.error();
  }
  Manifest m;
  auto a = slotCatalog(in, *data, true, m);
  if (!a) return errorf("%s: %w", kBaseCatalogFile, a.error());
  if (Error err = storeSlotCatalog(in, *a, *data)) return err;
  // A folder filled by a fresh install was checked file by file as it was written, but
  // only an untouched kit earns trust without hashing; anything doubtful about
  // fresh.json counts as a fresh install.
  auto fresh = in.checkedStat(kFreshFile);
  base.state = newSlotState(*a);
  base.trustKit = !in.FullVerification && fresh && !*fresh;
  out = std::move(m);
  return {};
}

Result<std::string> slotRef(Installer& in, std::string_view path) {
  slotReference ref;
  if (Error err = in.readJSON(path, ref)) {
    if (isNotExist(err)) return std::string();
    return fail(err);
  }
  if (ref.Schema != kSlotSchema || !validSlotID(ref.ID)) return fail(rejected(format("%s: referencia invalida", path)));
  return std::move(ref.ID);
}

bool slotCompatible(const Manifest& first, const Manifest& second) {
  // Two catalogs with the same paths (an unchanged release, a repair) are one list here.
  const bool samePaths =
      std::ranges::equal(first.Files, second.Files, [](const File& a, const File& b) { return a.Path == b.Path; });
  std::vector<const Manifest*> lists{&first};
  if (!samePaths) lists.push_back(&second);

  // The folded paths live in one buffer reserved up front, so views into it stay put; a
  // folder's folded text is a prefix of its file's. Catalog paths outside ASCII are only
  // the exact spellings of the embedded path policy (SafePath admits no other), so two
  // catalogs can never spell one of them in two letter cases; lowering the ASCII letters
  // is all the folding they need.
  std::size_t bytes = 0, files = 0;
  for (const Manifest* m : lists) {
    files += m->Files.size();
    for (const File& f : m->Files) bytes += f.Path.size();
  }
  std::string folded;
  folded.reserve(bytes);
  // Folded path -> the path as written, and whether it is a folder (a file "a" and a
  // folder "A" differ in both).
  struct Written {
    std::string_view path;
    bool folder;
  };
  std::unordered_map<std::string_view, Written> seen;
  seen.reserve(files + files / 4);
  enum class Seen { added, again, conflict };
  auto record = [&seen](std::string_view key, std::string_view path, bool folder) {
    auto [it, added] = seen.try_emplace(key, Written{path, folder});
    if (added) return Seen::added;
    return it->second.path == path && it->second.folder == folder ? Seen::again : Seen::conflict;
  };
  for (const Manifest* m : lists) {
    for (const File& f : m->Files) {
      const std::size_t at = folded.size();
      for (char c : f.Path) folded += asciiLower(c);
      const std::string_view key(folded.data() + at, f.Path.size());
      if (record(key, f.Path, false) == Seen::conflict) return false;
      for (size_t cut = f.Path.rfind('/'); cut != std::string::npos && cut > 0; cut = f.Path.rfind('/', cut - 1)) {
        const Seen folder = record(key.substr(0, cut), std::string_view(f.Path).substr(0, cut), true);
        if (folder == Seen::conflict) return false;
        // A folder seen before as written here had its own folders recorded with it.
        if (folder == Seen::again) break;
      }
    }
  }
  return true;
}

// ---- plan records ----

bool validAsset(const std::optional<slotAsset>& asset) {
  return !asset || (asset->Size >= 0 && asset->Size <= kMaxAssetSize && isDigestHex(asset->SHA256));
}

// Only ASCII letters can fold onto a letter of the launcher's name: the non-ASCII
// characters that fold onto ASCII ones (the Kelvin sign onto k, the long s onto s) pair
// with letters the name does not have, so this comparison is full case folding here.
bool isLauncherPath(std::string_view path) {
  if (path.size() != kLauncherPath.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (asciiLower(path[i]) != asciiLower(kLauncherPath[i])) return false;
  }
  return true;
}

catalogIndex indexFiles(const Manifest& m) {
  catalogIndex index;
  index.reserve(m.Files.size());
  for (const File& f : m.Files) index.emplace(f.Path, &f);
  return index;
}

const File* lookup(const catalogIndex& index, std::string_view path) {
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

const slotChange* slotPlan::selfChange() const {
  for (const slotChange& c : Changes) {
    if (isLauncherPath(c.Path)) return &c;
  }
  return nullptr;
}

std::string slotPlan::tree() const { return std::string(kTransactionsFolder) + "/" + ID; }
std::string slotPlan::document() const { return tree() + "/plan.json"; }
std::string slotPlan::stage(std::string_view path) const { return tree() + "/s/" + std::string(path); }
std::string slotPlan::backup(std::string_view path) const { return tree() + "/b/" + std::string(path); }

Result<std::string> newSlotID(Installer& in) {
  uint8_t id[16];
  if (Error err = in.Env.randomBytes(id)) return fail(err);
  return hexEncode(id);
}

}  // namespace alpha::alphaplan
