#include "alphaplan/update.h"

#include <gtest/gtest.h>

#include "alphaplan/installer.h"
#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "net/http.h"
#include "support/engine_fixture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

namespace alpha::alphaplan {
namespace {

using testing::errOf;
using testing::kNow;
using testing::kNowTime;
// Both digests have the valid form, 64 lower-case hex digits, so a refusal of one against the
// other comes from the mismatch and not from the format.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Stands in for the engine's path policy: the folder rules below do not depend on it.
bool plainPath(std::string_view p) { return !p.empty() && p.front() != '/' && p.find("..") == std::string_view::npos; }

// pair signs the documents and is the key the verifier expects, also in the Installer tests. other
// is generated on each run and serves as a well-formed key that did not sign.
struct Keys {
  Ed25519KeyPair pair;
  Ed25519KeyPair other;
  Keys() {
    pair = testing::signingKey();
    other = *ed25519GenerateKey();
  }
};
// The static local is built on first use and then shared, so a document signed in one helper can
// be verified in another with the same pair.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Only path and size vary. Files made here share one URL and one digest, which the manifest rules
// accept; only paths have to be distinct.
File file(std::string path, int64_t size = 10) {
  return File{std::move(path), "https://cdn.example/files/" + std::string(64, 'c'), size, std::string(64, 'c')};
}

// Every rule holds here with room to spare, so one edit breaks one rule. The validity span is 60 +
// 86400 = 86460 seconds, far below the 30-day limit, and Sequence 7 is the value the
// minimum-sequence cases (7 and 8) are set against. Some cases edit Files by index, so the order
// of the three entries matters.
Manifest goodManifest() {
  Manifest m;
  m.Schema = 1;
  m.Channel = "alpha";
  m.Sequence = 7;
  m.Release = "r-2026.12_1";
  m.MinLauncher = 40;
  m.IssuedAt = kNow - 60;
  m.ExpiresAt = kNow + 86400;
  m.Files = {file("bin/Nimbaroca.exe"), file("data/a.pak"), file("Data2/B.pak")};
  return m;
}

// signEnvelope does not look into the payload, which lets the tests sign documents that break the
// content rules. If signing fails, the test is marked as failed and an empty text is returned, so
// the caller carries on instead of dereferencing an error.
std::string signPayload(std::string_view payload, const DocumentType& type = kManifestDocument) {
  auto env = signEnvelope(asBytes(payload), keys().pair.seed, type);
  EXPECT_TRUE(env.has_value());
  return env.value_or("");
}

// The defaults give the usual check: the clock counts, no minimum sequence applies, and neither
// the manifest nor the digest is asked for.
Error verify(std::string_view doc, bool checkTime = true, int64_t minSequence = 0, Manifest* out = nullptr,
             std::string* digest = nullptr) {
  Manifest m;
  Error err =
      verifyCatalog(asBytes(doc), keys().pair.publicKey, kNowTime, minSequence, checkTime, digest, m, plainPath);
  // The copy is made whatever the result was, so a caller may rely on out only after it has seen
  // that no error came back.
  if (out) *out = m;
  return err;
}

// A decoding error converts to true, so EXPECT_FALSE means that the text was read.
envelope parseEnvelope(std::string_view doc) {
  envelope env;
  EXPECT_FALSE(json::decode(doc, env));
  return env;
}

// Flips one bit of the decoded bytes of a base64 member.
std::string flipByte(const std::string& b64, size_t at) {
  // Working on the decoded bytes keeps the base64 well formed and of the same length, so the
  // verifier gets as far as the signature check. at() throws if the index lies past the end, where
  // operator[] would be undefined.
  Bytes raw = *base64Decode(b64);
  raw.at(at) ^= 0x01;
  return base64Encode(raw);
}

// The full round trip through signManifest, which also applies the content rules before it signs.
TEST(Envelope, ToolMadeManifestVerifiesWithDigestOfPayload) {
  Manifest m = goodManifest();
  auto doc = signManifest(m, keys().pair.seed, plainPath);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  Manifest got;
  std::string digest;
  ASSERT_FALSE(verify(*doc, true, 0, &got, &digest));
  EXPECT_EQ(got.Files.size(), 3u);
  EXPECT_EQ(got.Release, m.Release);
  // The digest covers the payload bytes, not the envelope around them. Encoding m again gives
  // those same bytes, so the expected value can be computed here without opening the envelope.
  EXPECT_EQ(digest, sha256Hex(asBytes(json::encode(m))));
  envelope env = parseEnvelope(*doc);
  // The key identifier is the first 16 hex digits of the SHA-256 of the public key. It is
  // recomputed by hand here so that keyID() is not checked against itself.
  EXPECT_EQ(env.KeyID, sha256Hex(keys().pair.publicKey).substr(0, 16));
}

// Each row turns a copy of one valid envelope into a refused text. The three builders below differ
// in what they leave intact: the JSON form, the fields, or the signature's validity for its own
// message.
TEST(Envelope, TamperedEnvelopesAreRejected) {
  const std::string payload = json::encode(goodManifest());
  const std::string doc = signPayload(payload);
  const envelope env = parseEnvelope(doc);
  // Edits the decoded fields and encodes them again, so the result is still well-formed JSON with
  // exactly the expected members.
  auto withEnvelope = [](auto edit) {
    return [edit](const envelope& base) {
      envelope e = base;
      edit(e);
      return json::encode(e);
    };
  };
  // Edits the encoded text, for forms the struct cannot express: extra or repeated members,
  // trailing text, bytes that are not UTF-8. Inserting at size() - 1 puts the new member just
  // before the closing brace.
  auto withText = [](auto edit) {
    return [edit](const envelope& base) {
      std::string s = json::encode(base);
      edit(s);
      return s;
    };
  };
  // Signs another message with the right key while the payload stays as it was. The signature is
  // genuine, so only the way the verifier composes label, zero byte and payload can refuse it.
  auto signedOver = [&](std::string message) {
    return [message](const envelope& base) {
      envelope e = base;
      e.Signature = base64Encode(*ed25519Sign(keys().pair.seed, asBytes(message)));
      return json::encode(e);
    };
  };
  const std::string label(kManifestDocument.Label);
  struct Case {
    const char* name;
    std::function<std::string(const envelope&)> make;
  };
  const Case cases[] = {
      {"payload first byte", withEnvelope([](envelope& e) { e.Payload = flipByte(e.Payload, 0); })},
      {"payload last byte", withEnvelope([&](envelope& e) { e.Payload = flipByte(e.Payload, payload.size() - 1); })},
      {"signature byte", withEnvelope([](envelope& e) { e.Signature = flipByte(e.Signature, 40); })},
      {"signature 63 bytes", withEnvelope([](envelope& e) {
         // 63 bytes is one short of an Ed25519 signature. The shortened value is encoded again, so
         // the base64 is valid and the length alone is wrong.
         Bytes s = *base64Decode(e.Signature);
         s.pop_back();
         e.Signature = base64Encode(s);
       })},
      {"label without zero byte", signedOver(label + payload)},
      {"label changed", signedOver("NimbarocaAlpha/update/v2" + std::string(1, '\0') + payload)},
      {"head label", signedOver(std::string(kHeadDocument.Label) + std::string(1, '\0') + payload)},
      {"key_id upper case", withEnvelope([](envelope& e) {
         for (char& c : e.KeyID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })},
      {"key_id of another key", withEnvelope([](envelope& e) { e.KeyID = keyID(keys().other.publicKey); })},
      {"key_id 17 chars", withEnvelope([](envelope& e) { e.KeyID += "0"; })},
      {"payload without padding", withEnvelope([](envelope& e) {
         while (!e.Payload.empty() && e.Payload.back() == '=') e.Payload.pop_back();
         // A payload whose length is a multiple of three has no padding to strip, and its text
         // would be left unchanged. Dropping one more character then makes the length 3 modulo 4,
         // so the text is incomplete base64 in either case.
         if (e.Payload.size() % 4 == 0) e.Payload.pop_back();
       })},
      {"fourth member", withText([](std::string& s) { s.insert(s.size() - 1, ",\"note\":\"x\""); })},
      {"key_id twice", withText([&](std::string& s) { s.insert(s.size() - 1, ",\"key_id\":\"" + env.KeyID + "\""); })},
      {"key_id and KEY_ID",
       withText([&](std::string& s) { s.insert(s.size() - 1, ",\"KEY_ID\":\"" + env.KeyID + "\""); })},
      {"trailing text", withText([](std::string& s) { s += " {}"; })},
      {"not an object", withText([](std::string& s) { s = "[" + s + "]"; })},
      {"invalid utf-8", withText([](std::string& s) { s.insert(s.size() - 1, ",\"x\":\"\xff\""); })},
  };
  // The untouched document has to pass first; otherwise the refusals below could have any common
  // cause and would prove nothing.
  ASSERT_FALSE(verify(doc));
  for (const Case& c : cases) {
    std::string tampered = c.make(env);
    Error err = verify(tampered);
    EXPECT_TRUE(is(err, errors::kRejected)) << c.name << ": " << err.text();
  }
  // The wrong key, and a key that is not 32 bytes, refuse the untouched document.
  Manifest m;
  EXPECT_TRUE(is(verifyCatalog(asBytes(doc), keys().other.publicKey, kNowTime, 0, true, nullptr, m, plainPath),
                 errors::kRejected));
  // The key span is cut to 31 bytes, and the answer is an ordinary rejection rather than a read
  // past the span.
  EXPECT_TRUE(is(errOf(verifiedPayload(asBytes(doc), std::span(keys().pair.publicKey).first(31), kManifestDocument)),
                 errors::kRejected));
}

// Uses the overload that takes the label and both limits separately, so the limits can be set to
// the exact sizes of this document. Each refusal lowers one limit by a single byte and leaves the
// other at its accepted value.
TEST(Envelope, LimitsAreInclusive) {
  const std::string payload = json::encode(goodManifest());
  const std::string doc = signPayload(payload);
  auto check = [&](int64_t envLimit, int64_t payloadLimit) {
    return verifiedPayload(asBytes(doc), keys().pair.publicKey, kManifestDocument.Label, envLimit, payloadLimit);
  };
  EXPECT_TRUE(check(doc.size(), payload.size()).has_value());
  EXPECT_TRUE(is(errOf(check(doc.size() - 1, payload.size())), errors::kRejected));
  EXPECT_TRUE(is(errOf(check(doc.size(), payload.size() - 1)), errors::kRejected));
}

// The signed message is the label, one zero byte and the payload, here built by hand and
// signed in one piece: whatever way the verifier feeds the three parts to Ed25519, it
// must accept exactly these messages.
TEST(Envelope, SignedMessageIsLabelZeroBytePayload) {
  // Payload and signed message are separate arguments, so that an envelope can carry one thing and
  // have a signature over another. The initializer order is key identifier, payload, signature.
  auto envelopeOf = [](std::string_view payload, std::string_view message) {
    return json::encode(envelope{keyID(keys().pair.publicKey), base64Encode(asBytes(payload)),
                                 base64Encode(*ed25519Sign(keys().pair.seed, asBytes(message)))});
  };
  // Built by count because a string made from the literal "\0" would stop at the zero and be
  // empty.
  const std::string zero(1, '\0');
  const DocumentType types[] = {kManifestDocument, kHeadDocument, kPackIndexDocument};
  // Payloads that could blur the boundary after the label: nothing at all, leading zero bytes, the
  // text of another label, and bytes that are not valid UTF-8. verifiedPayload returns bytes and
  // does not parse them, so all six are acceptable.
  const std::string payloads[] = {
      "", zero, zero + zero + "x", "{\"schema\":1}", std::string(kHeadDocument.Label), "\xff\xfe" + zero};
  // Every payload is signed under each label and read under each label: 3 x 6 x 3 = 54 reads, of
  // which the 18 with matching labels succeed. The other 36 show that a document of one type
  // cannot be passed off as another, whatever its payload.
  for (const DocumentType& signedAs : types) {
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(::testing::Message() << signedAs.Label << " / payload of " << payload.size() << " bytes");
      const std::string doc = envelopeOf(payload, std::string(signedAs.Label) + zero + payload);
      for (const DocumentType& readAs : types) {
        auto got = verifiedPayload(asBytes(doc), keys().pair.publicKey, readAs);
        if (readAs.Label == signedAs.Label) {
          ASSERT_TRUE(got.has_value()) << got.error().text();
          EXPECT_EQ(asText(*got), payload);
        } else {
          EXPECT_TRUE(is(errOf(got), errors::kRejected)) << "read as " << readAs.Label;
        }
      }
    }
  }

  // The zero byte ends the label: moving that boundary, or the payload's, changes the
  // message.
  const std::string label(kManifestDocument.Label);
  const std::string payload = "{}";
  struct Case {
    const char* name;
    std::string message;
  };
  // In every row the envelope carries the payload "{}" and only the signed message differs. With
  // "two zero bytes", for example, the signature would fit a payload of a zero byte followed by
  // "{}", but the envelope does not carry that payload.
  const Case refused[] = {
      {"no zero byte", label + payload},
      {"two zero bytes", label + zero + zero + payload},
      {"zero byte first", zero + label + payload},
      {"label one shorter", label.substr(0, label.size() - 1) + zero + payload},
      {"label one longer", label + "1" + zero + payload},
      {"payload one shorter", label + zero + payload.substr(1)},
      {"payload one longer", label + zero + payload + zero},
      {"label alone", label + zero},
      {"payload alone", payload},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(
        is(errOf(verifiedPayload(asBytes(envelopeOf(payload, c.message)), keys().pair.publicKey, kManifestDocument)),
           errors::kRejected));
  }
  // An empty payload signs the label and its zero byte alone.
  EXPECT_TRUE(verifiedPayload(asBytes(envelopeOf("", label + zero)), keys().pair.publicKey, kManifestDocument));
  // Without its zero byte the label alone does not count as the message of an empty payload, so
  // the separator is needed even when nothing follows it.
  EXPECT_TRUE(is(errOf(verifiedPayload(asBytes(envelopeOf("", label)), keys().pair.publicKey, kManifestDocument)),
                 errors::kRejected));
}

// A manifest payload at its 64 MiB limit fits its 90 MiB envelope and verifies; its last
// byte is covered by the signature.
TEST(Envelope, LargestManifestPayloadVerifies) {
  // The payload only has to be large: neither signEnvelope nor verifiedPayload reads it as JSON.
  Bytes payload(static_cast<size_t>(kManifestDocument.PayloadLimit), 0x5a);
  payload.front() = '{';
  payload.back() = '}';
  auto doc = signEnvelope(payload, keys().pair.seed, kManifestDocument);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // 67108864 payload bytes become 22369622 quartets, or 89478488 base64 characters. That leaves
  // nearly 5 million characters below the 94371840 of the envelope limit for the other members.
  EXPECT_LE(doc->size(), static_cast<size_t>(kManifestDocument.EnvelopeLimit));
  {
    // The extra scope releases the 64 MiB result before the next copies of the document are made.
    auto got = verifiedPayload(asBytes(*doc), keys().pair.publicKey, kManifestDocument);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == payload);
  }
  // 64 MiB is one byte past a multiple of three: the last quartet holds the last byte
  // alone, and its first character carries that byte's high bits.
  envelope env = parseEnvelope(*doc);
  // The signed text is no longer needed once it is decoded. clear() alone would keep the memory,
  // so shrink_to_fit() asks for its release.
  doc->clear();
  doc->shrink_to_fit();
  // Makes sure of the padding that the index arithmetic below depends on: with two '=' signs, the
  // character four from the end is the first of the last quartet.
  ASSERT_EQ(env.Payload.substr(env.Payload.size() - 2), "==");
  char& high = env.Payload[env.Payload.size() - 4];
  // The choice guarantees a different character. The last byte '}' is 0x7d, whose high six bits
  // are written as 'f'; replacing that with 'A' clears them, and the byte decodes as 0x01. The
  // second character keeps its value, so the base64 stays valid and only the signature can refuse
  // it.
  high = high == 'A' ? 'B' : 'A';
  EXPECT_TRUE(is(errOf(verifiedPayload(asBytes(json::encode(env)), keys().pair.publicKey, kManifestDocument)),
                 errors::kRejected));
}

// Each row edits a fresh valid manifest, which is then encoded and signed, so the signature holds
// in all of them. A row gives name, edit and expected result, and may add whether the clock counts
// and the minimum sequence.
TEST(Manifest, ContentRules) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    bool ok;
    bool checkTime = true;
    int64_t minSequence = 0;
  };
  // A 64-bit type is needed: the sizes below start at 8 x 2^30 = 8589934592, which does not fit in
  // 32 bits.
  const int64_t gib = int64_t{1} << 30;
  // Puts the URL on the second file, so the rule is seen to apply beyond the first entry.
  auto url = [](std::string u) { return [u](Manifest& m) { m.Files[1].URL = u; }; };
  const Case cases[] = {
      {"baseline", [](Manifest&) {}, true},
      {"schema 2", [](Manifest& m) { m.Schema = 2; }, false},
      {"channel beta", [](Manifest& m) { m.Channel = "beta"; }, false},
      {"sequence 0", [](Manifest& m) { m.Sequence = 0; }, false},
      {"sequence 2^53-1", [](Manifest& m) { m.Sequence = kMaxSequence; }, true},
      {"sequence 2^53", [](Manifest& m) { m.Sequence = kMaxSequence + 1; }, false},
      {"below minimum sequence", [](Manifest&) {}, false, true, 8},
      {"at minimum sequence", [](Manifest&) {}, true, true, 7},
      {"release with slash", [](Manifest& m) { m.Release = "a/b"; }, false},
      {"release empty", [](Manifest& m) { m.Release = ""; }, false},
      {"release 64 chars", [](Manifest& m) { m.Release = std::string(64, 'x'); }, true},
      {"release 65 chars", [](Manifest& m) { m.Release = std::string(65, 'x'); }, false},
      {"min_launcher -1", [](Manifest& m) { m.MinLauncher = -1; }, false},
      {"min_launcher 2^31-1", [](Manifest& m) { m.MinLauncher = 2147483647; }, true},
      {"min_launcher 2^31", [](Manifest& m) { m.MinLauncher = 2147483648; }, false},
      {"issued_at -1",
       [](Manifest& m) {
         // ExpiresAt is moved as well, which leaves a span of 101 seconds, and the clock is not
         // consulted. The negative start is then the only thing wrong.
         m.IssuedAt = -1;
         m.ExpiresAt = 100;
       },
       false, false},
      {"issued 300 s ahead", [](Manifest& m) { m.IssuedAt = kNow + 300; }, true},
      {"issued 301 s ahead", [](Manifest& m) { m.IssuedAt = kNow + 301; }, false},
      {"issued 301 s ahead, time unchecked", [](Manifest& m) { m.IssuedAt = kNow + 301; }, true, false},
      {"expires now", [](Manifest& m) { m.ExpiresAt = kNow; }, false},
      {"expired, time unchecked",
       [](Manifest& m) {
         // Expired by one second, with a valid span of 99 seconds. Turning the time check off
         // drops the comparison with the clock, but not the rule that expiry comes after issue, as
         // the "expires equals issued" row shows.
         m.ExpiresAt = kNow - 1;
         m.IssuedAt = kNow - 100;
       },
       true, false},
      {"validity 30 days", [](Manifest& m) { m.ExpiresAt = m.IssuedAt + 2592000; }, true},
      {"validity 30 days + 1 s", [](Manifest& m) { m.ExpiresAt = m.IssuedAt + 2592001; }, false},
      {"expires equals issued", [](Manifest& m) { m.IssuedAt = m.ExpiresAt = kNow + 10; }, false, false},
      {"no files", [](Manifest& m) { m.Files.clear(); }, false},
      {"path refused by policy", [](Manifest& m) { m.Files[0].Path = "../x"; }, false},
      {"paths differing in case", [](Manifest& m) { m.Files[2].Path = "DATA/A.PAK"; }, false},
      {"non-ascii case duplicate",
       [](Manifest& m) {
         // The two paths differ only in the case of their first accented letter, bytes C3 89
         // against C3 A9. Folding ASCII letters alone would take them for different files.
         m.Files[1].Path = "data/\xC3\x89t\xC3\xA9";
         m.Files[2].Path = "data/\xC3\xA9t\xC3\xA9";
       },
       false},
      {"file used as folder", [](Manifest& m) { m.Files.push_back(file("data/a.pak/x")); }, false},
      {"folder listed after its file",
       [](Manifest& m) { m.Files.insert(m.Files.begin(), file("bin/Nimbaroca.exe/y/z")); }, false},
      {"folder in other case", [](Manifest& m) { m.Files.push_back(file("BIN")); }, false},
      {"sibling prefix is not a folder", [](Manifest& m) { m.Files.push_back(file("data/a.pak2/x")); }, true},
      {"size -1", [](Manifest& m) { m.Files[0].Size = -1; }, false},
      {"size 8 GiB", [](Manifest& m) { m.Files[0].Size = 8 * gib; }, true},
      {"size 8 GiB + 1", [](Manifest& m) { m.Files[0].Size = 8 * gib + 1; }, false},
      {"total 64 GiB",
       [&](Manifest& m) {
         // Eight files at the largest permitted size reach the total limit exactly, so both limits
         // are seen to be inclusive together.
         m.Files.clear();
         for (int i = 0; i < 8; ++i) m.Files.push_back(file(format("data/%d", i), 8 * gib));
       },
       true},
      {"total 64 GiB + 1",
       [&](Manifest& m) {
         m.Files.clear();
         for (int i = 0; i < 8; ++i) m.Files.push_back(file(format("data/%d", i), 8 * gib));
         // The ninth file adds a single byte. No file breaks its own limit, so the sum is what
         // gets refused.
         m.Files.push_back(file("data/last", 1));
       },
       false},
      {"sha256 upper case", [](Manifest& m) { m.Files[0].SHA256 = std::string(64, 'C'); }, false},
      {"sha256 63 chars", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'c'); }, false},
      {"url port 443", url("https://cdn.example:443/f"), true},
      {"url port 8443", url("https://cdn.example:8443/f"), true},
      {"url port 8080", url("https://cdn.example:8080/f"), false},
      {"url http", url("http://cdn.example/f"), false},
      {"url without host", url("https:///f"), false},
      {"url opaque", url("https:cdn.example/f"), false},
      {"url with user", url("https://u@cdn.example/f"), false},
      {"url with query", url("https://cdn.example/f?a=1"), false},
      {"url with empty query mark", url("https://cdn.example/f?"), false},
      {"url with fragment", url("https://cdn.example/f#x"), false},
      {"url with empty fragment", url("https://cdn.example/f#"), false},
      {"url with space", url("https://cdn.example/a b"), false},
      {"url with backslash", url("https://cdn.example/a\\b"), false},
      {"url with escaped space", url("https://cdn.example/a%20b"), true},
      {"url not ascii", url("https://cdn.example/\xC3\xA9"), false},
  };
  for (const Case& c : cases) {
    Manifest m = goodManifest();
    c.edit(m);
    // Signed without signManifest, which would refuse the bad rows before the verifier could see
    // them.
    std::string doc = signPayload(json::encode(m));
    Error err = verify(doc, c.checkTime, c.minSequence);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << c.name << ": " << (err ? err.text() : "accepted");
    }
  }
}

// Catalog URLs of the plain shape release tools write skip the full parser; every URL,
// plain or not, must get the same answer both ways.
TEST(Manifest, FileURLRulesWithAndWithoutTheShortcut) {
  struct Case {
    std::string url;
    bool ok;
  };
  // Some rows fix less obvious choices. The scheme may be in capitals, but a port must be written
  // as exactly 443 or 8443: "0443" is refused although it has the same numeric value. Percent
  // escapes are accepted in the path when two hex digits follow, and refused in the host. A bare
  // '?' or '#' is refused even with nothing after it.
  std::vector<Case> cases = {
      {"https://cdn.example/files/" + kDigestA, true},
      {"https://cdn.example", true},
      {"https://cdn.example:443/f", true},
      {"https://cdn.example:8443", true},
      {"https://cdn_1.example./a-b/c.d_e~f/(1)!$&'*+,;=:@", true},
      {"https://cdn.example/a%41%2fb", true},
      {"HTTPS://cdn.example/f", true},
      {"https://[::1]/f", true},
      {"https://[::1]:8443/f", true},
      {"https://cdn.example:8080/f", false},
      {"https://cdn.example:0443/f", false},
      {"https://cdn.example:4430/f", false},
      {"https://cdn.example:443:443/f", false},
      {"https://:443/f", false},
      {"https:///f", false},
      {"https:/cdn.example/f", false},
      {"https:cdn.example/f", false},
      {"http://cdn.example/f", false},
      {"ftp://cdn.example/f", false},
      {"//cdn.example/f", false},
      {"https://u@cdn.example/f", false},
      {"https://u:p@cdn.example/f", false},
      {"https://cdn.example/f?a=1", false},
      {"https://cdn.example/f?", false},
      {"https://cdn.example?", false},
      {"https://cdn.example/f#x", false},
      {"https://cdn.example/f#", false},
      {"https://cdn.example/a%2", false},
      {"https://cdn.example/a%", false},
      {"https://cdn.example/a%zz", false},
      {"https://cdn.exa%41mple/f", false},
      {"https://cdn.exa%2fmple/f", false},
      {"https://cdn{x}.example/f", false},
      {"https://[cdn.example]/f", false},
      {"", false},
  };
  // Each refused character at every place of a long URL, and its printable neighbours.
  const std::string base = "https://cdn.example/files/abcdefghijklmnopqrstuvwxyz0123456789";
  // Index 8 is the first character of the host. The URL has 62 characters, so the 54 positions
  // from there to the end give 54 x 8 = 432 refused URLs.
  for (size_t at = 8; at < base.size(); ++at) {
    for (char c : {' ', '\\', '#', '\x7f', '\x80', '\xff', '\x1f', '\0'}) {
      std::string u = base;
      // The string keeps its length even when the new character is a zero byte, so the checker has
      // to look past it rather than stop there.
      u[at] = c;
      cases.push_back({u, false});
    }
    // Index 19 is the slash that ends the host, so these characters are tried only in the path,
    // where both are legal. That adds 42 x 2 = 84 accepted URLs.
    if (at > 19) {
      for (char c : {'!', '~'}) {
        std::string u = base;
        u[at] = c;
        cases.push_back({u, true});
      }
    }
  }
  for (const Case& c : cases) {
    // PrintToString escapes control and non-ASCII bytes, which keeps the trace readable for the
    // generated URLs.
    SCOPED_TRACE(::testing::PrintToString(c.url));
    // Both functions are compared with the expected value and not just with each other, so an
    // error they share is noticed too.
    EXPECT_EQ(validFileURL(c.url), c.ok);
    EXPECT_EQ(validFileURLParsed(c.url), c.ok);
  }
}

// The envelope's texts may be written with escapes ("\/" in base64, "\u0061" in the key
// identifier): they read as the texts they stand for.
TEST(Envelope, EscapedTextsReadAsWhatTheyStandFor) {
  // "???" is "Pz8/" in base64: the payload's text has a slash to escape.
  const std::string payload = "???" + json::encode(goodManifest());
  // The prefix makes the payload invalid as a manifest, which does not matter: verifiedPayload
  // stops at the bytes. Three characters fill one whole quartet, so the slash is sure to appear as
  // the fourth character.
  const envelope env = parseEnvelope(signPayload(payload));
  auto escapeSlashes = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  std::string keyID = env.KeyID;
  keyID.replace(0, 1, "\\u00" + hexEncode(asBytes(keyID.substr(0, 1))));
  // Without a slash in the payload text the escaping would change nothing there, and the test
  // would pass without testing it.
  ASSERT_NE(env.Payload.find('/'), std::string::npos);
  // Written out by hand because the encoder chooses its own escapes and would not produce these.
  const std::string doc = "{\"key_id\":\"" + keyID + "\",\"payload_b64\":\"" + escapeSlashes(env.Payload) +
                          "\",\"signature_b64\":\"" + escapeSlashes(env.Signature) + "\"}";
  auto got = verifiedPayload(asBytes(doc), keys().pair.publicKey, kManifestDocument);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(asText(*got), payload);
}

// The rules that compare paths with each other, among enough files that the paths share
// folders and index slots: equal paths in another letter case, and a listed path used as
// a folder, are found wherever they stand.
TEST(Manifest, PathsComparedAmongManyFiles) {
  // 40 folders of 50 files give 2000 paths. The file number runs on across folders, so folder d07
  // holds f0350 to f0399 and d39 ends with f1999; the paths in the cases below are picked from
  // those ranges.
  Manifest base = goodManifest();
  base.Files.clear();
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) base.Files.push_back(file(format("data/d%02d/f%04d.pak", d, d * 50 + f)));
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<File>&)> edit;
    bool ok;
  };
  // The position varies on purpose: a conflicting path is placed before, after or among the paths
  // it conflicts with, so a check that compares only with earlier entries, or only with
  // neighbours, would miss some rows. Row "amid its folder" inserts at index 160, ten places ahead
  // of f0170.pak, which it uses as a folder.
  const Case cases[] = {
      {"all distinct", [](std::vector<File>&) {}, true},
      {"same path in capitals, last", [](std::vector<File>& fs) { fs.push_back(file("DATA/D07/F0351.PAK")); }, false},
      {"same path in capitals, first", [](std::vector<File>& fs) { fs.insert(fs.begin(), file("Data/d39/F1999.pak")); },
       false},
      {"folder of fifty files listed last", [](std::vector<File>& fs) { fs.push_back(file("data/D07")); }, false},
      {"folder of fifty files listed first", [](std::vector<File>& fs) { fs.insert(fs.begin(), file("data/d20")); },
       false},
      {"file used as a folder by a later file",
       [](std::vector<File>& fs) { fs.push_back(file("data/d03/f0160.pak/x")); }, false},
      {"file used as a folder, amid its folder",
       [](std::vector<File>& fs) { fs.insert(fs.begin() + 160, file("data/d03/f0170.pak/y")); }, false},
      {"siblings whose names start alike",
       [](std::vector<File>& fs) {
         // Each of these shares a beginning with a listed file or folder but differs before the
         // next slash, so none is a duplicate or a parent. A comparison by plain prefix would
         // refuse them.
         fs.push_back(file("data/d07x/a"));
         fs.push_back(file("data/d0"));
         fs.push_back(file("data/d07/f0351.pak2"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so the insertions of one do not reach the next.
    Manifest m = base;
    c.edit(m.Files);
    // Calls the rule check directly, since no envelope or signature is involved in what is tested
    // here.
    Error err = checkManifest(m, kNow, 0, true, plainPath);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "accepted");
    }
  }
}

// The path check is the caller's: with one that lets any text through, the empty path
// is still a listed file that "/a" uses as a folder, whichever comes first.
TEST(Manifest, TheEmptyPathUsedAsAFolder) {
  for (const auto& order : {std::vector<std::string>{"", "/a"}, std::vector<std::string>{"/a", ""}}) {
    Manifest m = goodManifest();
    m.Files.clear();
    for (const auto& p : order) m.Files.push_back(file(p));
    // plainPath would refuse both the empty path and "/a" before they were ever compared with each
    // other, so a policy that accepts everything is needed to reach the comparison.
    Error err = checkManifest(m, kNow, 0, true, [](std::string_view) { return true; });
    EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "accepted");
  }
}

// The payloads are properly signed but not in the exact form the reader asks for: unknown members,
// repeated members, trailing text or a value of the wrong type.
TEST(Manifest, StrictPayloadReading) {
  const std::string payload = json::encode(goodManifest());
  // Dropping the last character removes the closing brace, so that one more member can be added.
  // "Sequence" counts as a repeat of "sequence" because names match without regard to case. The
  // last row cuts at the first comma to give schema a string value, and so counts on schema being
  // the first member written.
  const std::string cases[] = {
      payload.substr(0, payload.size() - 1) + ",\"extra\":1}",
      payload.substr(0, payload.size() - 1) + ",\"schema\":1}",
      payload.substr(0, payload.size() - 1) + ",\"Sequence\":7}",
      "{\"files\":[{\"path\":\"a/b\",\"path\":\"a/c\"}]," + payload.substr(1),
      payload + "x",
      "{\"schema\":\"1\"" + payload.substr(payload.find(',')),
  };
  for (const std::string& p : cases) {
    EXPECT_TRUE(is(verify(signPayload(p)), errors::kRejected)) << p.substr(0, 80);
  }
  // Member names match fields without regard to case, as the reader defines.
  std::string upper = payload;
  upper.replace(upper.find("\"schema\""), 8, "\"SCHEMA\"");
  EXPECT_FALSE(verify(signPayload(upper)));
}

// "data/A.pak" differs from the listed "data/a.pak" only in case. The signing side applies the
// same rule as the verifier, so such a manifest fails when it is made and not when it is
// installed.
TEST(Manifest, SignManifestRefusesWhatTheEngineRefuses) {
  Manifest m = goodManifest();
  m.Files.push_back(file("data/A.pak"));
  EXPECT_TRUE(is(errOf(signManifest(m, keys().pair.seed, plainPath)), errors::kRejected));
}

// Documents are built with the writer and signed as an origin would sign them, without
// the checks of signManifest, so that one past a limit can be made too; the release
// tool's signManifest must draw the same line.
TEST(Manifest, FileCountLimit) {
  // Paths, URL and sizes are kept short so that the count is the only limit in play: 150001
  // entries of this kind take less than 30 MB, well below the 64 MiB allowed for the payload.
  auto withFiles = [](size_t n) {
    Manifest m = goodManifest();
    m.Files.clear();
    m.Files.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      m.Files.push_back(File{format("f/%d", i), "https://c.example/f", 1, kDigestA});
    }
    return m;
  };
  struct Case {
    size_t files;
    bool ok;
  };
  const Case cases[] = {{kMaxFiles, true}, {kMaxFiles + 1, false}};
  // Pins the constant to its number. The cases are written in terms of kMaxFiles and would follow
  // a changed limit without notice.
  ASSERT_EQ(kMaxFiles, 150000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const Manifest m = withFiles(c.files);
    Manifest got;
    Error err = verify(signPayload(json::encode(m)), true, 0, &got);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got.Files.size(), c.files);
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "accepted");
    }
    // The same manifest goes through the signing side, whose answer has to match the verifier's at
    // the limit and one file past it.
    auto made = signManifest(m, keys().pair.seed, plainPath);
    EXPECT_EQ(made.has_value(), c.ok) << (made ? "signed" : made.error().text());
  }
}

// A head that meets every rule and expires one hour after kNow. The anchor is written as sequence,
// then digest.
releaseHead goodHead() {
  releaseHead h;
  h.Schema = 1;
  h.Channel = "alpha";
  h.Anchor = {7, kDigestA};
  h.EnvelopeSHA256 = kDigestB;
  h.EnvelopeSize = 1234;
  h.ExpiresAt = kNow + 3600;
  return h;
}

// Follows the manifest tests: edit, encode, sign under the head label, verify. The largest
// envelope size, 94371840, is 90 x 1024 x 1024, the same limit as for a manifest envelope. Expiry
// is bounded by kMaxSequence as well as by the clock.
TEST(ReleaseHead, Rules) {
  struct Case {
    const char* name;
    std::function<void(releaseHead&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"baseline", [](releaseHead&) {}, true},
      {"schema 0", [](releaseHead& h) { h.Schema = 0; }, false},
      {"channel", [](releaseHead& h) { h.Channel = "Alpha"; }, false},
      {"sequence 0", [](releaseHead& h) { h.Anchor.Sequence = 0; }, false},
      {"sequence 2^53", [](releaseHead& h) { h.Anchor.Sequence = kMaxSequence + 1; }, false},
      {"digest upper case", [](releaseHead& h) { h.Anchor.Digest = std::string(64, 'A'); }, false},
      {"envelope digest short", [](releaseHead& h) { h.EnvelopeSHA256.pop_back(); }, false},
      {"envelope size 0", [](releaseHead& h) { h.EnvelopeSize = 0; }, false},
      {"envelope size 90 MiB", [](releaseHead& h) { h.EnvelopeSize = 94371840; }, true},
      {"envelope size 90 MiB + 1", [](releaseHead& h) { h.EnvelopeSize = 94371841; }, false},
      {"expires now", [](releaseHead& h) { h.ExpiresAt = kNow; }, false},
      {"expires 2^53", [](releaseHead& h) { h.ExpiresAt = kMaxSequence + 1; }, false},
  };
  for (const Case& c : cases) {
    releaseHead h = goodHead();
    c.edit(h);
    std::string doc = signPayload(json::encode(h), kHeadDocument);
    releaseHead got;
    Error err = verifyReleaseHead(asBytes(doc), keys().pair.publicKey, kNowTime, got);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      // A successful return is not enough; the anchor must also come through encoding and decoding
      // unchanged.
      EXPECT_EQ(got.Anchor, h.Anchor) << c.name;
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << c.name;
    }
  }
  // The anchor's members stand at the top level of the payload.
  EXPECT_EQ(json::encode(goodHead()).find("\"anchor\""), std::string::npos);
  // A head signed under the manifest label is not a head.
  std::string wrongLabel = signPayload(json::encode(goodHead()), kManifestDocument);
  releaseHead got;
  EXPECT_TRUE(is(verifyReleaseHead(asBytes(wrongLabel), keys().pair.publicKey, kNowTime, got), errors::kRejected));
}

// The anchor is the one PackIndex.Rules passes by default as the wanted release, so the unedited
// index fits it exactly.
packIndex goodIndex() {
  packIndex idx;
  idx.Schema = 1;
  idx.Channel = "alpha";
  idx.Anchor = {7, kDigestA};
  idx.ExpiresAt = kNow + 3600;
  // Each pack's URL has to name its own digest, so both are built from the same string. Repeating
  // one digit 64 times gives two digests that are well formed and distinct.
  for (char c : {'1', '2'}) {
    std::string sha(64, c);
    idx.Packs.push_back({"https://o.example/packs/" + sha + ".tar.gz", sha, 1000});
  }
  return idx;
}

TEST(PackIndex, Rules) {
  // The caller decides which origins are allowed through this predicate. The slash at the end of
  // the prefix matters: without it, a longer host name that begins with "o.example" would pass as
  // well.
  auto origin = [](std::string_view u) { return u.starts_with("https://o.example/"); };
  struct Case {
    const char* name;
    std::function<void(packIndex&)> edit;
    bool ok;
    // sequence and digest describe the release the index is wanted for. They are arguments of the
    // verifier, not part of the signed index.
    int64_t sequence = 7;
    std::string digest = kDigestA;
  };
  // Two rows depend on exact lengths in the URL: the host starts at index 8 and has 9 characters,
  // and "/packs/" has 7. "%70" is an escaped 'p', so the escaped path would decode to the right
  // one and is still refused: the path must match as written.
  const Case cases[] = {
      {"baseline", [](packIndex&) {}, true},
      {"older release",
       [](packIndex& p) {
         // An index for an earlier release is accepted although its digest differs. Digests are
         // compared only when the sequences are equal, which is what the "other digest" row below
         // checks.
         p.Anchor = {6, kDigestB};
       },
       true},
      {"newer release", [](packIndex& p) { p.Anchor.Sequence = 8; }, false},
      {"same sequence, other digest", [](packIndex&) {}, false, 7, kDigestB},
      {"invalid anchor", [](packIndex& p) { p.Anchor.Digest = "x"; }, false},
      {"schema", [](packIndex& p) { p.Schema = 2; }, false},
      {"expires now", [](packIndex& p) { p.ExpiresAt = kNow; }, false},
      {"no packs", [](packIndex& p) { p.Packs.clear(); }, false},
      {"repeated sha256", [](packIndex& p) { p.Packs[1] = p.Packs[0]; }, false},
      {"size 0", [](packIndex& p) { p.Packs[0].Size = 0; }, false},
      {"size 2 GiB", [](packIndex& p) { p.Packs[0].Size = kMaxPackSize; }, true},
      {"size 2 GiB + 1", [](packIndex& p) { p.Packs[0].Size = kMaxPackSize + 1; }, false},
      {"other origin", [](packIndex& p) { p.Packs[0].URL.replace(8, 9, "x.example"); }, false},
      {"path of other pack", [](packIndex& p) { p.Packs[0].URL = p.Packs[1].URL; }, false},
      {"escaped path", [](packIndex& p) { p.Packs[0].URL.replace(p.Packs[0].URL.find("/packs/"), 7, "/%70acks/"); },
       false},
      {"empty query mark", [](packIndex& p) { p.Packs[0].URL += "?"; }, false},
  };
  for (const Case& c : cases) {
    packIndex idx = goodIndex();
    c.edit(idx);
    std::string doc = signPayload(json::encode(idx), kPackIndexDocument);
    packIndex got;
    Error err = verifyPackIndex(asBytes(doc), keys().pair.publicKey, kNowTime, c.sequence, c.digest, origin, got);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << c.name;
    }
  }
}

// The envelope of a pack index is limited to 1 MiB like its payload, so 4,096 packs fit
// in it only with short URLs: the origin here has a one-letter host.
TEST(PackIndex, CountAndTotalLimits) {
  auto origin = [](std::string_view u) { return u.starts_with("https://o/"); };
  // count packs of size bytes, and one more of extra bytes when extra is not 0.
  auto withPacks = [](size_t count, int64_t size, int64_t extra) {
    // Starts from the valid index and replaces only the packs, so the anchor and expiry cannot be
    // the cause of a refusal.
    packIndex idx = goodIndex();
    idx.Packs.clear();
    for (size_t i = 0; i < count + (extra ? 1 : 0); ++i) {
      // The index padded to 64 hex digits gives each pack its own valid digest, as repeated
      // digests would be refused before the limits mattered.
      std::string sha = format("%064x", i);
      idx.Packs.push_back({"https://o/packs/" + sha + ".tar.gz", sha, i < count ? size : extra});
    }
    return idx;
  };
  struct Case {
    const char* name;
    size_t count;
    int64_t size, extra;
    bool ok;
  };
  ASSERT_EQ(kMaxPacks, 4096u);
  // Ties the total limit to the pack limit: 32 packs of 2 GiB make 64 GiB, and the two 32-pack
  // cases rely on that being exact.
  ASSERT_EQ(kMaxReleaseSize, 32 * kMaxPackSize);
  // The last row meets the count and the total limit at once. 4095 packs of (2^36 - 1) / 4095 =
  // 16781313 bytes make one byte less than 64 GiB, and the extra pack adds that byte as number
  // 4096. Taking 1 off before the division keeps the remainder above zero; a remainder of 0 would
  // add no pack.
  const Case cases[] = {
      {"4,096 packs", kMaxPacks, 1, 0, true},
      {"4,097 packs", kMaxPacks, 1, 1, false},
      {"64 GiB in 32 packs", 32, kMaxPackSize, 0, true},
      {"64 GiB and one byte", 32, kMaxPackSize, 1, false},
      {"64 GiB in the most packs", kMaxPacks - 1, (kMaxReleaseSize - 1) / (kMaxPacks - 1),
       kMaxReleaseSize - (kMaxPacks - 1) * ((kMaxReleaseSize - 1) / (kMaxPacks - 1)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const packIndex idx = withPacks(c.count, c.size, c.extra);
    const std::string doc = signPayload(json::encode(idx), kPackIndexDocument);
    // The refused documents also have to fit the envelope limit; otherwise they could be refused
    // for their size in bytes, and the count and total rules would go untested.
    ASSERT_LE(doc.size(), static_cast<size_t>(kPackIndexDocument.EnvelopeLimit));
    packIndex got;
    Error err = verifyPackIndex(asBytes(doc), keys().pair.publicKey, kNowTime, 7, kDigestA, origin, got);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(is(err, errors::kRejected)) << (err ? err.text() : "accepted");
    }
    // signPackIndex must agree with the verifier on each case, as signManifest does for the number
    // of files.
    auto made = signPackIndex(idx, keys().pair.seed, kNow, origin);
    EXPECT_EQ(made.has_value(), c.ok) << (made ? "signed" : made.error().text());
  }
}

// The index address is found by changing the file name in the manifest's address, while the port
// and a non-empty query are kept. It applies only when the path is exactly "/.release.json"; for a
// subfolder, an escaped dot, a bare '?' or text that is not a URL, the answer is the empty string.
TEST(PackIndex, Endpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://o.example/.release.json", "https://o.example/.packs.json"},
      {"https://o.example:8443/.release.json", "https://o.example:8443/.packs.json"},
      {"https://o.example/.release.json?v=1", "https://o.example/.packs.json?v=1"},
      {"https://o.example/.release.json?", ""},
      {"https://o.example/x/.release.json", ""},
      {"https://o.example/%2erelease.json", ""},
      {"https://o.example/.release.json/", ""},
      {"https://o.example", ""},
      {"%zz", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(packsEndpoint(in), want) << in;
}

// A release folder is named by sequence and digest, optionally followed by "-repair-" and 16 hex
// digits in either case.
TEST(Anchors, ReleasePathOfOlderLayout) {
  const std::string base = ".update/releases/12-" + kDigestA;
  struct Case {
    std::string release;
    int64_t sequence;
    std::string digest;
    bool want;
  };
  // The near misses change one thing each: 15 digits, 17 digits, a 'g' in the last place, another
  // sequence, another digest. Sequence 0 is refused even though the folder name agrees with it,
  // since a valid anchor starts at 1.
  const Case cases[] = {
      {base, 12, kDigestA, true},
      {base + "-repair-0123456789abcdef", 12, kDigestA, true},
      {base + "-repair-0123456789ABCDEF", 12, kDigestA, true},
      {base + "-repair-0123456789abcde", 12, kDigestA, false},
      {base + "-repair-0123456789abcdef0", 12, kDigestA, false},
      {base + "-repair-0123456789abcdeg", 12, kDigestA, false},
      {base, 13, kDigestA, false},
      {base, 12, kDigestB, false},
      {".update/releases/0-" + kDigestA, 0, kDigestA, false},
      {".", 12, kDigestA, false},
  };
  for (const Case& c : cases) EXPECT_EQ(releasePath(c.release, c.sequence, c.digest), c.want) << c.release;
  EXPECT_TRUE(validAnchor({1, kDigestA}));
  EXPECT_FALSE(validAnchor({0, kDigestA}));
  EXPECT_FALSE(validAnchor({1, std::string(64, 'A')}));
}

// checkRollback takes the stored anchor, the error met while reading it, and the anchor of the new
// manifest. With equal sequences the digests must match too, so one number cannot stand for two
// releases.
TEST(Anchors, RollbackCheck) {
  const Anchor highest{7, kDigestA};
  struct Case {
    const char* name;
    Anchor stored;
    Anchor manifest;
    bool ok;
  };
  // The zero anchor stands for "nothing stored yet" and lets any valid release in. The "lower
  // sequence" row keeps the digest the same, so the number alone decides.
  const Case cases[] = {
      {"no file yet", {0, ""}, {1, kDigestB}, true},     {"lower sequence", highest, {6, kDigestA}, false},
      {"same anchor", highest, {7, kDigestA}, true},     {"same sequence, other digest", highest, {7, kDigestB}, false},
      {"higher sequence", highest, {8, kDigestB}, true},
  };
  for (const Case& c : cases) {
    Error err = checkRollback(c.stored, {}, c.manifest);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(is(err, errors::kRejected)) << c.name;
    }
  }
  // Sequence 8 against an empty anchor would be accepted, so the read error must be what causes
  // the refusal. The result matches both kRejected and the original error, which keeps the cause
  // available to the caller.
  Error unreadable = Error::make("disco roto");
  Error err = checkRollback({}, unreadable, {8, kDigestB});
  EXPECT_TRUE(is(err, errors::kRejected));
  EXPECT_TRUE(is(err, unreadable));
}

// ---- with an Installer ----

// Serves fixed bodies by URL; anything else is a 404.
class MapDoer final : public HTTPDoer {
 public:
  // Keyed by the full URL as requested, so a query or another port is another entry. Tests change
  // the map between calls to make a document appear or be replaced.
  std::map<std::string, std::string> bodies;
  // Answers with a response in every case; a missing document shows up as status 404 with an empty
  // body, not as a transport error.
  Result<HTTPResponse> Do(const Context&, const HTTPRequest& req) override {
    struct Body final : ReadCloser {
      std::string data;
      size_t at = 0;
      Result<std::size_t> read(std::span<uint8_t> buf) override {
        // Copies at most what the buffer holds and moves at forward, so a long body takes several
        // reads. Once the data is used up, n is 0, which marks the end.
        size_t n = std::min(buf.size(), data.size() - at);
        std::copy_n(data.data() + at, n, buf.data());
        at += n;
        return n;
      }
      Error close() override { return {}; }
    };
    HTTPResponse resp;
    auto body = std::make_unique<Body>();
    auto it = bodies.find(req.URL);
    resp.StatusCode = it == bodies.end() ? 404 : 200;
    // The body gets its own copy, so a response stays valid if the test changes the map while it
    // is being read.
    if (it != bodies.end()) body->data = it->second;
    // The length has to be read before the next line moves the body away.
    resp.ContentLength = static_cast<int64_t>(body->data.size());
    resp.Body = std::move(body);
    return resp;
  }
};

// The Installer of an EngineFolder whose origin answers from a MapDoer.
struct InstallerFixture : testing::EngineFolder {
  std::shared_ptr<MapDoer> doer = std::make_shared<MapDoer>();
  std::vector<std::string> phases;
  InstallerFixture() : EngineFolder({.origins = {"https://o.example"}}) {
    // The order matters: the doer is put into env before reopen(), and the phase hook is set
    // afterwards on the Installer that in then points to. The hook holds a pointer to this
    // fixture, so a fixture must not be copied or moved.
    env.http = doer;
    reopen();
    in->UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
  }
};

// Covers the stored record through its states: absent, valid, moved forward and damaged.
TEST(InstallerDocuments, HighestAnchorOnlyMovesForward) {
  InstallerFixture f;
  // A missing file is not an error: it reads as the zero anchor, which is what lets a first
  // release in.
  auto none = anchor(*f.in);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, Anchor{});

  // Written with spaces, so that a rewrite would show.
  const std::string stored = "{\"sequence\": 7, \"digest\": \"" + kDigestA + "\"}";
  f.dir.write(".update/highest.json", stored);
  EXPECT_EQ(anchor(*f.in).value_or(Anchor{}), (Anchor{7, kDigestA}));
  EXPECT_TRUE(is(admitAnchor(*f.in, {6, kDigestA}), errors::kRejected));
  EXPECT_TRUE(is(admitAnchor(*f.in, {7, kDigestB}), errors::kRejected));
  // Admitting the stored anchor again succeeds without writing, as the unchanged spacing in the
  // next check shows.
  EXPECT_FALSE(admitAnchor(*f.in, {7, kDigestA}));
  EXPECT_EQ(f.dir.read(".update/highest.json"), stored);
  EXPECT_FALSE(admitAnchor(*f.in, {8, kDigestB}));
  EXPECT_EQ(anchor(*f.in).value_or(Anchor{}), (Anchor{8, kDigestB}));

  // A sequence of 0, an unknown member, cut-off JSON and an empty file. None of them is treated as
  // a missing record, which would let any release in.
  const std::string broken[] = {"{\"sequence\":0,\"digest\":\"" + kDigestA + "\"}",
                                "{\"sequence\":9,\"digest\":\"" + kDigestA + "\",\"x\":1}", "{", ""};
  for (const std::string& text : broken) {
    f.dir.write(".update/highest.json", text);
    EXPECT_TRUE(is(errOf(anchor(*f.in)), errors::kRejected)) << text;
    // Even a far higher sequence is refused while the record cannot be read, and the damaged text
    // stays in place instead of being overwritten.
    EXPECT_TRUE(is(admitAnchor(*f.in, {100, kDigestB}), errors::kRejected)) << text;
    EXPECT_EQ(f.dir.read(".update/highest.json"), text);
  }
}

// A local copy of a manifest envelope may take 90 MiB and not one byte more.
TEST(InstallerDocuments, LocalManifestReadStopsAt90MiB) {
  InstallerFixture f;
  const std::string path = ".update/base.release.json";
  // Pins the limit, so the sizes written below are the ones the test's name states.
  ASSERT_EQ(Installer::kManifestLimit, 94371840);
  // A brace at each end with spaces between them is no manifest envelope, but it will do here:
  // signedManifest hands back the bytes of the file and leaves verification to others.
  std::string content(static_cast<size_t>(Installer::kManifestLimit), ' ');
  content.front() = '{';
  content.back() = '}';
  f.dir.write(path, content);
  {
    auto data = f.in->signedManifest(path);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    // EXPECT_TRUE keeps a failure from printing two texts of 90 MiB, as EXPECT_EQ would.
    EXPECT_TRUE(asText(*data) == content);
  }
  content += ' ';
  f.dir.write(path, content);
  // Frees the 90 MiB held here before the file is read again.
  content.clear();
  content.shrink_to_fit();
  auto data = f.in->signedManifest(path);
  EXPECT_TRUE(is(errOf(data), errors::kRejected)) << (data ? "accepted" : data.error().text());
}

// With no record in the folder, the anchor is admitted and written in exactly the form
// json::encode gives it.
TEST(InstallerDocuments, FirstAnchorIsStored) {
  InstallerFixture f;
  EXPECT_FALSE(admitAnchor(*f.in, {3, kDigestA}));
  EXPECT_EQ(f.dir.read(".update/highest.json"), json::encode(Anchor{3, kDigestA}));
}

// This overload takes the key, the clock and the path policy from the Installer instead of from
// arguments, and each of them is exercised here.
TEST(InstallerDocuments, CatalogUsesTheInstallerKeyClockAndPathPolicy) {
  InstallerFixture f;
  Manifest m = goodManifest();
  // The literal is split after "\xB1" because the 'a' that follows is a hex digit and would
  // otherwise be read as part of the escape. The path also shows that the Installer's policy
  // accepts letters outside ASCII.
  m.Files = {file("Nimbaroca.exe"), file("data/a.pak"),
             file("maps/Pe\xC3\xB1"
                  "asco/Pe\xC3\xB1"
                  "asco.nav")};
  std::string doc = signPayload(json::encode(m));
  Manifest got;
  Error err = verifyCatalog(*f.in, asBytes(doc), 0, true, nullptr, got);
  EXPECT_FALSE(err) << err.text();
  // The Installer keeps its own state under ".update", so a signed manifest must not be able to
  // name a file there, least of all the stored anchor.
  m.Files = {file(".update/highest.json")};
  EXPECT_TRUE(
      is(verifyCatalog(*f.in, asBytes(signPayload(json::encode(m))), 0, true, nullptr, got), errors::kRejected));
  // The manifest expires 24 hours after kNow, so at 48 hours the same document that passed above
  // is refused.
  f.env.wall.set(kNowTime + std::chrono::hours(24 * 2));
  EXPECT_TRUE(is(verifyCatalog(*f.in, asBytes(doc), 0, true, nullptr, got), errors::kRejected));
}

// packIndexFor gives no error, only an index or nothing. The reason for having none is reported as
// a phase through the UpdatePhase hook.
TEST(InstallerDocuments, PackIndexForReportsWhyThereIsNone) {
  InstallerFixture f;
  const std::string manifestURL = "https://o.example/.release.json";
  // The map is still empty, so the request gets a 404, which is reported as a missing index and
  // not as a rejected one.
  EXPECT_FALSE(packIndexFor(*f.in, alpha::background(), manifestURL, 7, kDigestA));
  EXPECT_EQ(f.phases, std::vector<std::string>{"paquetes-sin-indice"});

  packIndex idx = goodIndex();
  // The index is signed correctly and the URL names the right digest; the foreign host alone makes
  // it unacceptable, and the phase differs from that of a missing index.
  idx.Packs[0].URL = "https://other.example/packs/" + idx.Packs[0].SHA256 + ".tar.gz";
  f.doer->bodies["https://o.example/.packs.json"] = signPayload(json::encode(idx), kPackIndexDocument);
  // Phases accumulate, so the list is cleared to compare only what the next call reports.
  f.phases.clear();
  EXPECT_FALSE(packIndexFor(*f.in, alpha::background(), manifestURL, 7, kDigestA));
  EXPECT_EQ(f.phases, std::vector<std::string>{"paquetes-indice-rechazado"});

  f.doer->bodies["https://o.example/.packs.json"] = signPayload(json::encode(goodIndex()), kPackIndexDocument);
  f.phases.clear();
  auto got = packIndexFor(*f.in, alpha::background(), manifestURL, 7, kDigestA);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Packs.size(), 2u);
  // A usable index reports no phase, so any phase seen from this call means that there is no
  // index.
  EXPECT_TRUE(f.phases.empty());
  // The index is still being served, but its address cannot be derived from a manifest that is not
  // named ".release.json".
  EXPECT_FALSE(packIndexFor(*f.in, alpha::background(), "https://o.example/other.json", 7, kDigestA));
}

// The head is looked up next to the manifest under its own name. Unlike the pack index, a missing
// head is an error here and not an empty answer.
TEST(InstallerDocuments, ReleaseHeadFetchedBesideTheManifest) {
  InstallerFixture f;
  const std::string manifestURL = "https://o.example/.release.json";
  EXPECT_TRUE(is(errOf(fetchReleaseHead(*f.in, alpha::background(), manifestURL)), errors::kRejected));
  f.doer->bodies["https://o.example/.release.head.json"] = signPayload(json::encode(goodHead()), kHeadDocument);
  auto head = fetchReleaseHead(*f.in, alpha::background(), manifestURL);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->Anchor, goodHead().Anchor);
  // Sets the clock to the exact second of expiry, one hour after kNow. The same head is then
  // refused, so the moment of expiry already counts as expired.
  f.env.wall.set(WallTime(std::chrono::seconds(goodHead().ExpiresAt)));
  EXPECT_TRUE(is(errOf(fetchReleaseHead(*f.in, alpha::background(), manifestURL)), errors::kRejected));
}

}  // namespace
}  // namespace alpha::alphaplan
