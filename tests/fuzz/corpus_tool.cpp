// Writes the seed corpus of the fuzz targets: small valid documents of every kind, signed
// with the fuzz key, and a few hand-made inputs for the text parsers. Run once by hand
// (fuzz-corpus-tool tests/fuzz/corpus) when a record changes; its output is checked in.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "alphaplan/measurements.h"
#include "alphaplan/paths.h"
#include "alphaplan/slot_plan.h"
#include "alphaplan/update.h"
#include "fuzz_support.h"
#include "crypto/sha256.h"
#include "json/json.h"

using namespace alpha;
namespace fs = std::filesystem;

namespace {

// The corpus folder. main sets it from the argument before the first put, which writes below it.
fs::path top;

// Binary mode keeps line ends and the byte order mark exactly as given on Windows too. A seed of
// the same name is replaced.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(top / target);
  std::ofstream(top / target / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The calls in main all come before the first put, so a document that cannot be signed ends the
// run with status 1 and no seed written.
template <class T>
std::string must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().text() << "\n";
    std::exit(1);
  }
  return *r;
}

bool safePath(std::string_view p) { return alphaplan::SafePath(p); }

}  // namespace

// Builds the documents in order of dependence: the manifest first, then the head and pack index
// that refer to it by sequence and digest, then the slot records. The hand-made text inputs come
// last.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz-corpus-tool CORPUS_DIR\n";
    return 2;
  }
  top = argv[1];
  // 64 hex digits, the length of a SHA-256 in hex, stand in for file digests; no file with these
  // contents is needed.
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');

  alphaplan::Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = 7;
  m.Release = "r7";
  m.MinLauncher = 2;
  m.IssuedAt = fuzz::kNow - 60;
  m.ExpiresAt = fuzz::kNow + 86400;
  // The entries vary what a reader must cope with: no port, port 8443 and an explicit 443, a path
  // outside ASCII, a size of 0, and two paths that share one digest.
  m.Files = {{"Nimbaroca.exe", "https://cdn.example/files/" + a, 4, a},
             {"data/mapas/Montaña_Norte.map", "https://cdn.example:8443/files/" + b, 0, b},
             {"zormel/config.ini", "https://cdn.example:443/files/" + a, 4, a}};
  const std::string manifest = json::encode(m);
  const std::string manifestEnv = must(alphaplan::signManifest(m, fuzz::kSeed, safePath), "manifest");
  // Taken over the bare manifest text, not its signed envelope. Every anchor below reuses it, so
  // the records agree with each other.
  const std::string digest = sha256Hex(asBytes(manifest));

  alphaplan::releaseHead h;
  h.Schema = 1;
  h.Channel = "alpha";
  h.Anchor = {7, digest};
  // Unlike the anchor, these two describe the signed envelope, so the manifest has to be signed
  // before the head is filled in.
  h.EnvelopeSHA256 = sha256Hex(asBytes(manifestEnv));
  h.EnvelopeSize = static_cast<int64_t>(manifestEnv.size());
  h.ExpiresAt = fuzz::kNow + 86400;
  const std::string head = json::encode(h);
  const std::string headEnv = must(alphaplan::signReleaseHead(h, fuzz::kSeed, fuzz::kNow), "head");

  alphaplan::packIndex idx;
  idx.Schema = 1;
  idx.Channel = "alpha";
  idx.Anchor = {7, digest};
  idx.ExpiresAt = fuzz::kNow + 86400;
  idx.Packs = {{"https://cdn.example/packs/" + a + ".tar.gz", a, 100},
               {"https://cdn.example/packs/" + b + ".tar.gz", b, 1}};
  const std::string packs = json::encode(idx);
  const std::string packsEnv = must(alphaplan::signPackIndex(idx, fuzz::kSeed, fuzz::kNow, fuzz::origin), "packs");

  put("envelope", "manifest", manifestEnv);
  put("envelope", "head", headEnv);
  put("envelope", "packs", packsEnv);
  put("documents", "manifest-timed", "\x00" + manifest);
  put("documents", "manifest", "\x01" + manifest);
  put("documents", "head", "\x02" + head);
  put("documents", "packs", "\x03" + packs);

  alphaplan::slotState state = alphaplan::newSlotState({7, digest});
  // The held anchor is one sequence ahead of the state's own, 8 against 7.
  state.Hold = alphaplan::Anchor{8, digest};
  alphaplan::slotPlan plan;
  plan.Schema = 2;
  plan.Previous = alphaplan::newSlotState({6, digest});
  plan.Next = alphaplan::newSlotState({7, digest});
  plan.Rollbackable = true;
  plan.ID = std::string(32, 'c');
  plan.Retired = std::string(32, 'd');
  // One change of each action: replace has both assets, delete only the first and add only the
  // second. Only replace fills the last two texts.
  plan.Changes = {{"data/a.pak", "replace", alphaplan::slotAsset{a, 4}, alphaplan::slotAsset{b, 5}, "1:2:3", "4:5:6"},
                  {"ui/b.pak", "delete", alphaplan::slotAsset{a, 4}, std::nullopt, "", ""},
                  {"maps/c.map", "add", std::nullopt, alphaplan::slotAsset{b, 0}, "", ""}};
  // The same 32 characters as plan.ID, so the reference names the plan above.
  alphaplan::slotReference ref{2, std::string(32, 'c')};
  alphaplan::measurementDocument measured;
  measured.Schema = 1;
  measured.Files["./Nimbaroca.exe"] = {"a1:0:2:4:5:6", a, true};
  measured.Files["./data/a.pak"] = {"a1:0:3:4:5:6", b, false};

  put("json_records", "manifest", manifest);
  put("json_records", "head", head);
  put("json_records", "packs", packs);
  put("json_records", "envelope", manifestEnv);
  put("json_records", "state", json::encode(state));
  put("json_records", "plan", json::encode(plan));
  put("json_records", "reference", json::encode(ref));
  put("json_records", "measurements", json::encode(measured));
  // The file map alone, without the schema around it.
  put("json_records", "measurements-bare", json::encode(measured.Files));
  // Blanks around the colon, a capital in the first key, a line break between members and a
  // trailing CRLF, none of which json::encode is relied on to produce.
  put("json_records", "spaced", "{ \"Sequence\" : 7 ,\n \"digest\" : \"" + digest + "\" }\r\n");

  put("config", "empty", "");
  // Starts with a UTF-8 byte order mark and mixes CRLF with LF. It names no mode, so the config
  // target holds it to the fixture rules if it is accepted.
  put("config", "fixture", "\xEF\xBB\xBF[alpha]\r\nserver_ip = 10.0.0.5\nsesskey=2147483647\nmac=0\n; comment\n");
  put("config", "grant", "[Alpha]\nServer_IP=192.168.1.2\nmode=grant\nmac=0\n");
  // The scheme is in capitals, and the two pins differ so that a mix-up between them would show.
  put("config", "account-spki",
      "[alpha]\nmode=account\nservice_url=HTTPS://auth.example:8443\nspki_sha256=" + a + "\nlegacy_spki_sha256=" + b +
          "\n");
  put("config", "account-pki", "[alpha]\nmode=account\nservice_url=https://auth.example\ntrust=pki\n");
  put("config", "bad-section", "[general]\nx=1\n");

  put("url", "manifest", "https://cdn.example:8443/alpha/.release.json");
  // Has an escaped letter and an escaped space beside bare parentheses, and an underscore in the
  // host.
  put("url", "catalog-file", "https://cdn_1.example/files/a%41b%20(1).pak");
  // Puts escapes in the password, path and fragment, with a bracketed IPv6 host; %2F is a slash
  // that must not be confused with a path separator.
  put("url", "user", "https://user:pa%20ss@[::1]:443/a%2Fb/c?x=1&y#frag%20ment");
  put("url", "opaque", "mailto:someone@example.com?subject=hi");
  put("url", "relative", "//host/path/../x?");
  put("url", "ipv4", "http://10.0.0.5/lls/orvel/real/");

  put("safe_path", "root", "Nimbaroca.exe");
  put("safe_path", "nested", "data/sub dir/100% (1)[a]&b+c!.pak");
  put("safe_path", "unicode", "data/mapas/Montaña_Norte.map");
  put("safe_path", "companion", "zormel/config.ini");
  put("safe_path", "refused", "zormel/KVOR/x.dat");
  // Windows reserves com1 as a device name even with an extension.
  put("safe_path", "device", "data/com1.txt");

  put("codec", "base64", "AAECAwQFBgcICQ==");
  // Mixes the case of its letters, which the codec target lowers before it compares.
  put("codec", "hex", "00ff10Ab");
  put("codec", "text", "hello, world");

  put("ini_patch", "plain",
      "10.0.0.5\n[general]\nname=x\n[url]\nURL1=http://1.2.3.4/lls/orvel/real/\nURL2=http://1.2.3.4/game09/lls/orvel/"
      "real/\n");
  // Mixes line ends and key case, and repeats url1 in a second section to tell the [URL] entry
  // from one elsewhere.
  put("ini_patch", "crlf", "192.168.0.1\n[URL]\r\n  Url1 = old\r\nurl2=old\r\n[other]\r\nurl1=keep");
  put("ini_patch", "missing", "10.0.0.5\n[url]\nURL1=x\n");
  return 0;
}
