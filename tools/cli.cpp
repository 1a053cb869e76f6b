// The command line of alpha-release.
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "base/format.h"
#include "crypto/ed25519.h"
#include "tools/release.h"

namespace alpha::release {

namespace {

// Turns a command line into calls to keygen, publish, inspectOrigin and kit, and prints what they
// return. The first argument picks a branch of run, parse gathers the options that branch allows
// into a map, and the branch converts and checks them before it reads a key or an origin. Results
// go to out, mostly as key=value text, and complaints go to err. The exit status is 0 for success,
// 2 for a command line that cannot be used and 1 for an operation that failed.
constexpr const char* kUsage =
    "usage:\n"
    "  alpha-release keygen --key FILE\n"
    "      create a signing key (FILE, mode 0600, never overwritten) and print the\n"
    "      public key as the 64 hex characters the launcher build takes\n"
    "  alpha-release public --key FILE\n"
    "      print the public key of a signing key\n"
    "  alpha-release publish --key FILE --release-dir DIR --origin DIR --base-url URL\n"
    "                        --sequence N --name NAME [--min-launcher N]\n"
    "                        [--issued-at UNIX] [--expires-at UNIX | --valid-for SECONDS]\n"
    "                        [--packs N | --pack-size BYTES] [--force]\n"
    "      sign the files of DIR as release NAME (channel alpha) into the origin folder:\n"
    "      .release.json, .release.head.json and files/<sha256>, served below URL\n"
    "      (issued now and valid for 30 days unless told otherwise)\n"
    "      --packs N: also N packs of about equal size for a fresh install, as\n"
    "      packs/<sha256>.tar.gz with their signed index .packs.json (URL must then be\n"
    "      the host's root, https://host[:port]); --pack-size BYTES: packs of about\n"
    "      BYTES of content each (suffix K, M or G: 64M, 1G); publishing without\n"
    "      packs removes an earlier release's .packs.json\n"
    "      --force: publish even a release that is already expired or issued more\n"
    "      than 5 minutes ahead, which every launcher refuses\n"
    "  alpha-release inspect --origin DIR --public HEX|FILE\n"
    "      show the origin's signed documents (signatures checked, time window not)\n"
    "  alpha-release verify --origin DIR --public HEX|FILE [--now UNIX]\n"
    "      check everything a launcher checks, every stored file object, and every\n"
    "      pack the index lists with each of its entries\n"
    "  alpha-release kit --public HEX|FILE --release-dir DIR --origin DIR --out DIR\n"
    "      assemble a complete installation folder in --out (new, or an empty folder):\n"
    "      the files of the release the origin publishes, copied from DIR and checked\n"
    "      against the signed manifest, and that manifest as .update/base.release.json;\n"
    "      the manifest must be within its validity window (--key FILE may stand for\n"
    "      --public)\n";

// Option values keyed by name without the leading dashes; a flag is stored with an empty value, so
// its presence is what counts. When error is set, values holds only what came before the bad
// argument, so callers test error first.
struct Args {
  std::map<std::string, std::string> values;
  std::string error;
};

// known: the options that take a value; flags: those that stand alone.
Args parse(const std::vector<std::string>& args, size_t from, const std::set<std::string>& known,
           const std::set<std::string>& flags = {}) {
  // Both spellings give the same entry: "--packs=4" and "--packs 4" each store "4" under "packs".
  // The first mistake ends the scan.
  Args a;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg, value;
    bool inlineValue = false;
    // Only the first "=" splits, so a value may hold more of them. An argument without the dashes
    // is left whole and rejected below, quoted as it was typed.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    const bool flag = name.starts_with("--") && flags.count(name.substr(2));
    if (!name.starts_with("--") || (!flag && !known.count(name.substr(2)))) {
      a.error = "unknown argument " + quote(arg);
      return a;
    }
    if (flag && inlineValue) {
      a.error = name + " takes no value";
      return a;
    }
    // The next argument is taken as the value whatever it looks like: "--key --force" stores
    // "--force" under "key". An inline value may be empty, as in "--name=", and still counts as
    // given.
    if (!flag && !inlineValue) {
      if (i + 1 >= args.size()) {
        a.error = "missing value for " + name;
        return a;
      }
      // Advancing i here keeps the loop from reading the value as an option of its own.
      value = args[++i];
    }
    // emplace leaves an existing entry alone and reports it, which is how a repeated option is
    // caught instead of the last one winning.
    if (!a.values.emplace(name.substr(2), value).second) {
      a.error = name + " given twice";
      return a;
    }
  }
  return a;
}

// Takes the whole string or fails: "12x", " 12", "+12" and the empty string are refused, "-12" is
// accepted, so callers check the range themselves. After a failure out may already be changed
// ("12x" leaves 12 in it) and must not be used.
bool integer(const std::string& s, int64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// A byte count: decimal digits with an optional K, M or G (binary multiples: 64M is
// 64 MiB). Only positive counts that fit are taken.
bool byteCount(const std::string& s, int64_t& out) {
  // "64M" sets unit to 1048576 and leaves "64", giving 67108864. "M" alone leaves no digits and
  // fails; "64MB" ends in no known suffix, so integer stops at the "M" and refuses it.
  std::string digits = s;
  int64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k': unit = int64_t{1} << 10; break;
      case 'M':
      case 'm': unit = int64_t{1} << 20; break;
      case 'G':
      case 'g': unit = int64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) digits.pop_back();
  }
  int64_t n = 0;
  if (digits.empty() || digits.front() == '-' || digits.front() == '+' || !integer(digits, n)) return false;
  // The overflow check refuses a product beyond int64_t; out holds a usable count only when this
  // returns true.
  return n > 0 && !__builtin_mul_overflow(n, unit, &out);
}

// Status 2 with the full usage text, for mistakes in the command line itself.
int usage(std::ostream& err, const std::string& why) {
  err << "alpha-release: " << why << "\n" << kUsage;
  return 2;
}

// Status 1 without the usage text: the command line was understood but the work failed.
int failure(std::ostream& err, const Error& e) {
  err << "alpha-release: " << e.text() << "\n";
  return 1;
}

// gmtime_r fills a local tm rather than the library's shared one. Time 0 gives "1970-01-01
// 00:00:00 UTC".
std::string utc(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

int run(platform::Env& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "missing command");
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    out << kUsage;
    return 0;
  }
  // Read once, so the default issue time of publish and the time that verify and kit check against
  // come from a single moment.
  const int64_t now = alphaplan::unixSeconds(env.clock().now());

  if (cmd == "keygen" || cmd == "public") {
    Args a = parse(args, 1, {"key"});
    if (!a.error.empty()) return usage(err, a.error);
    if (!a.values.count("key")) return usage(err, "--key is required");
    if (cmd == "keygen") {
      auto pub = keygen(env, a.values["key"]);
      if (!pub) return failure(err, pub.error());
      out << *pub << "\n";
      return 0;
    }
    auto seed = loadSeed(env, a.values["key"]);
    if (!seed) return failure(err, seed.error());
    auto pub = ed25519PublicKey(*seed);
    // Wiped before the result is tested, so the failure path leaves no copy in this seed either.
    wipe(*seed);
    if (!pub) return failure(err, pub.error());
    out << hexEncode(*pub) << "\n";
    return 0;
  }

  if (cmd == "publish") {
    Args a = parse(args, 1,
                   {"key", "release-dir", "origin", "base-url", "sequence", "name", "min-launcher", "issued-at",
                    "expires-at", "valid-for", "packs", "pack-size"},
                   {"force"});
    if (!a.error.empty()) return usage(err, a.error);
    // This tests presence only: an option given with an empty value passes here.
    for (const char* req : {"key", "release-dir", "origin", "base-url", "sequence", "name"}) {
      if (!a.values.count(req)) return usage(err, format("--%s is required", req));
    }
    PublishOptions o;
    o.ReleaseDir = a.values["release-dir"];
    o.OriginDir = a.values["origin"];
    o.BaseURL = a.values["base-url"];
    o.Release = a.values["name"];
    // Set before the options are read, so --issued-at replaces it and a missing option leaves it
    // standing.
    o.IssuedAt = now;
    int64_t validFor = alphaplan::kMaxValidity;
    if (!integer(a.values["sequence"], o.Sequence)) return usage(err, "--sequence needs an integer");
    // The count test comes first because operator[] would add an empty entry for an option that
    // was not given, and integer refuses an empty string.
    if (a.values.count("min-launcher") && !integer(a.values["min-launcher"], o.MinLauncher)) {
      return usage(err, "--min-launcher needs an integer");
    }
    if (a.values.count("issued-at") && !integer(a.values["issued-at"], o.IssuedAt)) {
      return usage(err, "--issued-at needs Unix seconds");
    }
    if (a.values.count("expires-at") && a.values.count("valid-for")) {
      return usage(err, "give --expires-at or --valid-for, not both");
    }
    if (a.values.count("valid-for") && !integer(a.values["valid-for"], validFor)) {
      return usage(err, "--valid-for needs seconds");
    }
    // An absolute expiry is taken as given; otherwise the validity counts from the issue time, not
    // from now: issued at 1000 and valid for 500 expires at 1500.
    if (a.values.count("expires-at")) {
      if (!integer(a.values["expires-at"], o.ExpiresAt)) return usage(err, "--expires-at needs Unix seconds");
    } else if (__builtin_add_overflow(o.IssuedAt, validFor, &o.ExpiresAt)) {
      return usage(err, "--issued-at plus --valid-for is beyond the range of Unix seconds");
    }
    if (a.values.count("packs") && a.values.count("pack-size")) {
      return usage(err, "give --packs or --pack-size, not both");
    }
    if (a.values.count("packs")) {
      int64_t n = 0;
      // The range is checked on the 64-bit value, so the narrowing to int below cannot change it.
      if (!integer(a.values["packs"], n) || n < 1 || n > static_cast<int64_t>(alphaplan::kMaxPacks)) {
        return usage(err, format("--packs needs a number from 1 to %d", alphaplan::kMaxPacks));
      }
      o.Packs = static_cast<int>(n);
    }
    // PackSize is compared with the limit only once byteCount has succeeded and set it.
    if (a.values.count("pack-size") &&
        (!byteCount(a.values["pack-size"], o.PackSize) || o.PackSize > alphaplan::kMaxPackSize)) {
      return usage(err, "--pack-size needs a byte count up to 2G (for example 64M)");
    }
    o.Force = a.values.count("force") > 0;
    // The signing key is loaded after every option has been checked, so a usage mistake ends the
    // command before the secret is read.
    auto seed = loadSeed(env, a.values["key"]);
    if (!seed) return failure(err, seed.error());
    auto published = publish(env, o, *seed);
    wipe(*seed);
    if (!published) return failure(err, published.error());
    out << format("published release %s sequence %d digest %s\n", o.Release, published->Anchor.Sequence,
                  published->Anchor.Digest);
    out << format("files=%d bytes=%d new_objects=%d manifest_bytes=%d expires=%s\n", published->Files, published->Bytes,
                  published->StoredObjects, published->EnvelopeSize, utc(o.ExpiresAt));
    if (published->Packs > 0) {
      out << format("packs=%d pack_bytes=%d unpacked_contents=%d\n", published->Packs, published->PackBytes,
                    published->Unpacked);
    }
    return 0;
  }

  if (cmd == "inspect" || cmd == "verify") {
    // --now belongs to verify alone; inspect rejects it as an unknown argument.
    Args a = parse(
        args, 1,
        cmd == "verify" ? std::set<std::string>{"origin", "public", "now"} : std::set<std::string>{"origin", "public"});
    if (!a.error.empty()) return usage(err, a.error);
    if (!a.values.count("origin") || !a.values.count("public")) return usage(err, "--origin and --public are required");
    int64_t at = now;
    if (a.values.count("now") && !integer(a.values["now"], at)) return usage(err, "--now needs Unix seconds");
    auto key = loadPublic(env, a.values["public"]);
    // A public key that cannot be loaded counts as a wrong argument, status 2, unlike a signing
    // key, which gives status 1.
    if (!key) return usage(err, key.error().text());
    const bool full = cmd == "verify";
    auto r = inspectOrigin(env, a.values["origin"], *key, at, full, full);
    if (!r) return failure(err, r.error());
    const auto& m = r->Manifest;
    out << format("release=%s sequence=%d digest=%s\n", m.Release, r->Anchor.Sequence, r->Anchor.Digest);
    out << format("channel=%s min_launcher=%d issued=%s expires=%s\n", m.Channel, m.MinLauncher, utc(m.IssuedAt),
                  utc(m.ExpiresAt));
    int64_t total = 0;
    for (const auto& f : m.Files) total += f.Size;
    out << format("files=%d bytes=%d manifest_bytes=%d\n", m.Files.size(), total, r->EnvelopeSize);
    if (r->Head) out << format("head sequence=%d expires=%s\n", r->Head->Anchor.Sequence, utc(r->Head->ExpiresAt));
    if (r->PackIndex) {
      int64_t packBytes = 0;
      for (const auto& p : r->PackIndex->Packs) packBytes += p.Size;
      out << format("packs=%d pack_bytes=%d index_sequence=%d", r->PackIndex->Packs.size(), packBytes,
                    r->PackIndex->Anchor.Sequence);
      if (full) out << format(" packed_contents=%d/%d", r->PackedContents, r->Contents);
      out << "\n";
    }
    if (cmd == "inspect") {
      for (const auto& f : m.Files) out << format("  %s %d %s\n", f.Path, f.Size, f.SHA256);
    }
    for (const auto& p : r->Problems) err << "alpha-release: " << p << "\n";
    // Problems are printed for both commands, but only verify fails on them; inspect still returns
    // 0.
    if (!r->Problems.empty() && full) return 1;
    if (full) out << "ok\n";
    return 0;
  }

  if (cmd == "kit") {
    Args a = parse(args, 1, {"key", "public", "release-dir", "origin", "out"});
    if (!a.error.empty()) return usage(err, a.error);
    for (const char* req : {"release-dir", "origin", "out"}) {
      if (!a.values.count(req)) return usage(err, format("--%s is required", req));
    }
    // parse refuses repeats, so each count is 0 or 1, and equal counts mean that neither or both
    // were given.
    if (a.values.count("key") == a.values.count("public")) return usage(err, "give --public or --key");
    Bytes key;
    if (a.values.count("public")) {
      auto pub = loadPublic(env, a.values["public"]);
      if (!pub) return usage(err, pub.error().text());
      key = std::move(*pub);
    } else {
      // With --key only the derived public half is kept, and kit receives the same kind of key as
      // with --public.
      auto seed = loadSeed(env, a.values["key"]);
      if (!seed) return failure(err, seed.error());
      auto pub = ed25519PublicKey(*seed);
      wipe(*seed);
      if (!pub) return failure(err, pub.error());
      key.assign(pub->begin(), pub->end());
    }
    KitOptions o{a.values["release-dir"], a.values["origin"], a.values["out"]};
    auto k = kit(env, o, key, now);
    if (!k) return failure(err, k.error());
    out << format("kit of release %s sequence %d digest %s in %s\n", k->Manifest.Release, k->Anchor.Sequence,
                  k->Anchor.Digest, o.OutDir);
    out << format("files=%d bytes=%d base_expires=%s\n", k->Manifest.Files.size(), k->Bytes,
                  utc(k->Manifest.ExpiresAt));
    return 0;
  }

  return usage(err, "unknown command " + quote(cmd));
}

}  // namespace alpha::release
