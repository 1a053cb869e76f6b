/*
 * Checks the SHA-256, Ed25519 and random-byte functions against known vectors, damaged input and
 * unusual orders of calls. Keys, signatures and Ed25519 messages are kept as hex text and go
 * through unhex before they reach the functions; results are compared as hex or as raw digests.
 * The Ed25519 tests draw on one table: some walk through all its rows, signing them or damaging
 * one part at a time, and others borrow a single row by its index, so the order of the rows
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace alpha {
namespace {

// Bad hex is reported together with its text and gives empty Bytes, so the test goes on instead of
// reading an error as a value.
Bytes unhex(std::string_view text) {
  auto b = hexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Runs first on purpose: several threads reach libgcrypt before anything else has
// initialised it.
TEST(Crypto, ConcurrentFirstUse) {
  // Key and signature are those of TEST 1 in the table further down, which signs the empty
  // message; that is why the threads verify with {}.
  const Bytes pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
      "5bbe24655141438e7a100b");
  // One int per thread, not vector<bool>: that type packs several flags into one word, and threads
  // writing neighbouring flags would race.
  std::vector<int> ok(4, 0);
  {
    // The jthreads join when this vector is destroyed at the end of the inner block. Without that
    // block the results would be read below while threads might still be writing them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ok.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run. The rest
      // is captured by reference and outlives the threads.
      threads.emplace_back([&, i] {
        uint8_t buf[16];
        bool good = randomBytes(buf).ok();
        // Each step runs only if the ones before it succeeded, so one flag per thread is enough to
        // tell that randomness, hashing and verification all worked.
        good = good && sha256Hex(asBytes("abc")) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        good = good && ed25519Verify(pub, {}, sig);
        ok[i] = good;
      });
    }
  }
  for (int v : ok) EXPECT_TRUE(v);
}

// ---------------------------------------------------------------- SHA-256

struct ShaVector {
  const char* name;
  // The message holds plain bytes, not hex as in EdVector, and is a std::string so that the
  // million-letter one can be built at run time.
  std::string message;
  const char* digest;
};

std::vector<ShaVector> shaVectors() {
  // The lengths exercise the padding, which adds one byte and an 8-byte length. At 56 bytes, 56 +
  // 1 + 8 = 65 no longer fits one 64-byte block and a second is needed. At 112 bytes, 48 are left
  // for the second block and 48 + 1 + 8 = 57 fits.
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, KnownDigestsOneShotAndStreamed) {
  // Chunk sizes straddle the 64-byte block in every way; 0 checks that empty updates
  // change nothing.
  const size_t chunkCycle[] = {1, 0, 13, 64, 127, 63, 4096, 65, 9999};
  for (const auto& v : shaVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256Hex(asBytes(v.message)), v.digest);
    EXPECT_EQ(hexEncode(sha256(asBytes(v.message))), v.digest);

    Sha256 h;
    auto data = asBytes(v.message);
    size_t pos = 0;
    // The chunk index advances even when a chunk is 0 bytes long, so the loop always ends. For the
    // empty message it doesn't run at all, and finish() is called on a hasher that was never fed.
    for (size_t k = 0; pos < data.size(); ++k) {
      // The last chunk is cut to what is left. "abc" goes in as 1, 0 and 2 bytes; the 56-byte
      // message as 1, 0, 13 and 42.
      size_t n = std::min(chunkCycle[k % std::size(chunkCycle)], data.size() - pos);
      h.update(data.subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(hexEncode(h.finish()), v.digest);
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 h;
  h.update(asBytes("ab"));
  h.update(asBytes("c"));
  // Feeding "ab" and then "c" has to equal hashing "abc" at once. The finish also clears the
  // stream, which the next lines rely on.
  EXPECT_EQ(h.finish(), sha256(asBytes("abc")));
  EXPECT_EQ(h.finish(), sha256({})) << "nothing fed since the last finish";
  h.update(asBytes("abc"));
  EXPECT_EQ(h.finish(), sha256(asBytes("abc")));
}

TEST(Sha256, ResetDropsAMessageGivenUpHalfway) {
  Sha256 h;
  h.reset();  // never fed: nothing to drop
  h.update(asBytes("partial"));
  // Had any of "partial" stayed in the hasher, whether as buffered bytes or in the length count,
  // the digest of "abc" below would differ.
  h.reset();
  h.update(asBytes("abc"));
  EXPECT_EQ(h.finish(), sha256(asBytes("abc")));
  h.reset();  // right after a finish: still an empty message
  EXPECT_EQ(h.finish(), sha256({}));
}

TEST(Sha256, MoveKeepsTheStreamAndLeavesAFreshHasher) {
  Sha256 a;
  a.update(asBytes("ab"));
  // The half-fed stream goes over to the new object: b already holds "ab" and needs only "c" to
  // give the digest of "abc".
  Sha256 b = std::move(a);
  b.update(asBytes("c"));
  EXPECT_EQ(b.finish(), sha256(asBytes("abc")));

  a.update(asBytes("xyz"));  // moved-from: starts from nothing
  EXPECT_EQ(a.finish(), sha256(asBytes("xyz")));

  Sha256 c;
  c.update(asBytes("a"));
  // a was finished just above, so an empty stream is moved in. If c's earlier "a" survived the
  // assignment, the digest would be that of "aabc".
  c = std::move(a);  // c's own stream is dropped
  c.update(asBytes("abc"));
  EXPECT_EQ(c.finish(), sha256(asBytes("abc")));
}

// ---------------------------------------------------------------- Ed25519

struct EdVector {
  const char* name;
  // The 32-byte seed alone, without the public key appended to it.
  const char* secret;
  const char* publicKey;
  // Hex like the other fields: "72" in TEST 2 is a message of one byte, not of two characters.
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, each checked against two other implementations (OpenSSL and a
// plain transcription of the RFC's reference code). The last one is ours: its key,
// R and S have zero bytes at both ends, where a conversion through big numbers could
// lose them.
const EdVector kEdVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e2"
     "3fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826b"
     "f58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80"
     "288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573c"
     "b116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af"
     "2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a"
     "2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088"
     "d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
     "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe80"
     "8b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3"
     "dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e229"
     "04cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f672451"
     "7b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040c"
     "f9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488ac"
     "ba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b257937"
     "6504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
     "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a"
     "45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86ab"
     "a41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30"
     "a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
     "7ad9bef1177331a704"},
    {"zero bytes at the ends", "50734e06b778bbc159398e6c3e5231e6f4b804d009d552cf1779cd86ae3e2409",
     "00af15a7b9eb7883a94669971ce9206800232fbc958ee0455c7b0092d41af100", "6d656e73616a6520393233373331",
     "00c3b99b8a8f4247cd58df357f640d19b787edb7c1216bf1d30a71f7e5e982002b7c0f7a626d66b84459bc48a284a06a15bce084114a61"
     "4c94ce6a85e414fe00"},
};

TEST(Ed25519, VectorsKeySignVerify) {
  for (const auto& v : kEdVectors) {
    SCOPED_TRACE(v.name);
    Bytes secret = unhex(v.secret), pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
    // The public key is derived from the seed first, so a fault in key derivation shows up apart
    // from one in signing.
    auto derived = ed25519PublicKey(secret);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    EXPECT_EQ(hexEncode(*derived), v.publicKey);
    auto signature = ed25519Sign(secret, msg);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    // Ed25519 signatures are deterministic, with no random part, so the result can be compared
    // byte for byte with the vector.
    EXPECT_EQ(hexEncode(*signature), v.signature);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));
  }
}

// S + L: the same signature in the group, a second encoding RFC 8032 refuses.
Bytes withSPlusL(Bytes sig) {
  // L is the order of the base point, 2^252 plus a smaller term, with the lowest byte first as in
  // S; the final 0x10 is the 2^252.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // S fills bytes 32 to 63 of the signature, lowest byte first, so the carry runs upwards through
  // the array. For TEST 1 the first sum is 0x5f + 0xed = 0x14c, which stores 0x4c and carries 1;
  // the next is 0xb8 + 0xd3 + 1 = 0x18c, which stores 0x8c and carries 1 again.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // A valid S is below L, so S + L is below 2L, which is less than 2^254 and fits in 32 bytes. A
  // carry left over would mean that the input was not a valid signature.
  EXPECT_EQ(carry, 0u);
  return sig;
}

// Works on its own copy, so the caller's bytes stay intact. Bit 0 is the lowest, and the index
// must lie inside the buffer, which rules out empty input.
Bytes flip(Bytes b, size_t index, int bit = 0) {
  b[index] ^= static_cast<uint8_t>(1 << bit);
  return b;
}

Bytes withZero(Bytes b) {
  b.push_back(0);
  return b;
}

// On a 64-byte signature this puts S in front of R, keeping the length right while both halves are
// in the wrong place.
Bytes swapHalves(const Bytes& b) {
  Bytes out(b.begin() + b.size() / 2, b.end());
  out.insert(out.end(), b.begin(), b.begin() + b.size() / 2);
  return out;
}

TEST(Ed25519, TamperingIsRefused) {
  for (const auto& v : kEdVectors) {
    SCOPED_TRACE(v.name);
    const Bytes pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
    // An empty message has no bit to flip, so it becomes a single zero byte. For the two-byte
    // message af82 the change falls on byte 1, where 0x82 ^ 0x08 gives 0x8a.
    Bytes changedMsg = msg.empty() ? Bytes{0} : flip(msg, msg.size() / 2, 3);

    // Bit 7 of byte 31 is the sign of x, both in R and in the key, so those cases ask for the
    // mirrored point. "S high bit" changes byte 30 of S; in every vector the byte above it is
    // below 0x10, so S stays under L and the refusal has to come from the signature equation, not
    // from the range check.
    struct Case {
      const char* what;
      Bytes key, message, signature;
    } cases[] = {
        {"message bit", pub, changedMsg, sig},
        {"message longer", pub, withZero(msg), sig},
        {"R first bit", pub, msg, flip(sig, 0)},
        {"R last bit", pub, msg, flip(sig, 31, 7)},
        {"S first bit", pub, msg, flip(sig, 32)},
        {"S high bit", pub, msg, flip(sig, 62, 5)},
        {"S plus L", pub, msg, withSPlusL(sig)},
        {"key bit", flip(pub, 7, 2), msg, sig},
        {"key sign bit", flip(pub, 31, 7), msg, sig},
        {"key 31 bytes", Bytes(pub.begin(), pub.end() - 1), msg, sig},
        {"key 33 bytes", withZero(pub), msg, sig},
        {"signature 63 bytes", pub, msg, Bytes(sig.begin(), sig.end() - 1)},
        {"signature 65 bytes", pub, msg, withZero(sig)},
        {"R and S swapped", pub, msg, swapHalves(sig)},
        {"empty key and signature", Bytes{}, msg, Bytes{}},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(ed25519Verify(c.key, c.message, c.signature)) << c.what;
    }
  }
}

// Malformed or degenerate public keys, tried with a valid signature of TEST 1: each gives
// false and none crashes. libgcrypt's own point decoder aborts the process on several of
// them (off the curve, or a coordinate below 2^192).
TEST(Ed25519, BadPublicKeysAreRefusedWithoutCrashing) {
  const Bytes sig = unhex(kEdVectors[0].signature);
  // A key is y with its lowest byte first, and the top bit of the last byte is the sign of x. With
  // p = 2^255 - 19, p itself is written ed ff ... 7f and p + 1 is ee ff ... 7f, which would be a
  // second way to write 1. The pairs of small-order keys that differ only in the last byte, such
  // as 05 and 85, are the same y with the other sign.
  const struct {
    const char* what;
    const char* key;
  } cases[] = {
      {"y = p + 1 (non-canonical 1)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p (non-canonical 0)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"x = 0 with sign bit, y = -1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"off curve, small y", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"off curve, large y", "305317feed6740b9bd7425dcb03de04bf0a4f21e0adc3ebef6822b55751b5139"},
      {"on curve, y = 3", "0300000000000000000000000000000000000000000000000000000000000000"},
      {"on curve, y below 2^192", "8c2e0718822ce47ca8c74107e66cb0e4b2b3f4d54641e5710000000000000000"},
      {"on curve, x = 1", "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a"},
      {"small order: identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"small order: y = -1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"small order: y = 0", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"small order: y = 0, x odd", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"small order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"small order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"small order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"small order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ed25519Verify(unhex(c.key), {}, sig)) << c.what;
  }
}

// RFC 8032 would accept these: under a small-order key, R = [s]B with that s verifies for
// every message. Nobody holds the private key of such a point, so they are refused.
TEST(Ed25519, SmallOrderKeysDoNotAcceptForgeries) {
  // This key is the neutral point of the group, y = 1 and x = 0. Any multiple of it is itself, so
  // the hash of the message drops out of the equation [S]B = R + [k]A and leaves [S]B = R.
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // R comes first, then S. The bytes 39 30 with the lowest first are 0x3039 = 12345, so R = [S]B
  // holds whatever the message is.
  const Bytes forged = unhex(
      "ef4f62f8479733ad879cfaced3c89a9c39dd4fc795ef2efa1c3eafe4d729a081" /* [12345]B */
      "3930000000000000000000000000000000000000000000000000000000000000" /* 12345 */);
  // The same trick with S = 0: [0]B is the neutral point, which is the R given here.
  const Bytes zero = unhex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  // Two unrelated messages are tried because a signature of this kind would fit both.
  for (const char* msg : {"x", "any other message"}) {
    EXPECT_FALSE(ed25519Verify(identity, asBytes(msg), forged)) << msg;
    EXPECT_FALSE(ed25519Verify(identity, asBytes(msg), zero)) << msg;
  }
}

TEST(Ed25519, SigningInputsAreChecked) {
  const Bytes seed = unhex(kEdVectors[0].secret);
  for (size_t n : {size_t(0), size_t(31), size_t(33), size_t(64)}) {
    Bytes s(seed.begin(), seed.end());
    // The real seed is shortened for 0 and 31 and filled up with zeros for 33 and 64. The longer
    // ones still begin with a valid seed, so the functions must refuse them by length and not just
    // use the first 32 bytes.
    s.resize(n, 0);
    EXPECT_FALSE(ed25519Sign(s, asBytes("m")).has_value()) << n;
    EXPECT_FALSE(ed25519PublicKey(s).has_value()) << n;
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = ed25519GenerateKey();
  auto b = ed25519GenerateKey();
  // Both results must be checked before they are dereferenced below, where a failed generation
  // would have no key to read.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->seed, b->seed);
  // The generated pair has to agree with the derivation from its own seed, since a caller may keep
  // the seed alone and work out the public key again.
  EXPECT_EQ(ed25519PublicKey(a->seed).value(), a->publicKey);

  // The largest signed documents are 64 MiB; the last byte must count.
  Bytes msg(64u << 20, 0x5a);
  auto sig = ed25519Sign(a->seed, msg);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(ed25519Verify(a->publicKey, msg, *sig));
  // The other pair's key must not verify the same message and signature, which shows that the
  // result depends on the key.
  EXPECT_FALSE(ed25519Verify(b->publicKey, msg, *sig));
  // Only the lowest bit of the last byte changes, 0x5a to 0x5b. A length handled wrongly near the
  // end of the 64 MiB would leave the signature valid.
  msg.back() ^= 1;
  EXPECT_FALSE(ed25519Verify(a->publicKey, msg, *sig));
}

// A message in pieces is signed and verified as its concatenation, wherever it is cut.
TEST(Ed25519, PiecesAreTheirConcatenation) {
  // Row 3 is TEST 1024, whose message is long enough to be cut at several places around a 128-byte
  // block.
  const auto& v = kEdVectors[3];
  const Bytes seed = unhex(v.secret), pub = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
  // The cuts below are written for this length: first(1022) leaves exactly one byte, and a span
  // cut beyond its end is undefined behaviour.
  ASSERT_EQ(msg.size(), 1023u);
  const std::span<const uint8_t> all(msg);
  const std::span<const uint8_t> none;
  struct Case {
    const char* name;
    // The spans only point into msg and own nothing, so msg has to stay alive and unchanged while
    // the cases are used.
    std::vector<std::span<const uint8_t>> pieces;
    bool same;  // the concatenation is the message
  };
  // SHA-512 works in blocks of 128 bytes: cuts on a block boundary and beside it.
  const Case cases[] = {
      {"one piece", {all}, true},
      {"first byte alone", {all.first(1), all.subspan(1)}, true},
      {"last byte alone", {all.first(1022), all.subspan(1022)}, true},
      {"cut at a block boundary", {all.first(128), all.subspan(128)}, true},
      {"cut one before a block boundary", {all.first(127), all.subspan(127, 2), all.subspan(129)}, true},
      {"empty pieces around and between", {none, all.first(500), none, none, all.subspan(500), none}, true},
      {"no pieces", {}, false},
      {"only empty pieces", {none, none}, false},
      {"a byte twice", {all.first(128), all.subspan(127)}, false},
      {"last byte missing", {all.first(1022)}, false},
      {"pieces swapped", {all.subspan(128), all.first(128)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where same is false, the pieces join to another message and the vector's signature must
    // fail. In "a byte twice", first(128) ends with byte 127 and subspan(127) begins with it
    // again, which gives 1024 bytes instead of 1023.
    EXPECT_EQ(ed25519VerifyPieces(pub, c.pieces, sig), c.same);
    auto signature = ed25519SignPieces(seed, c.pieces);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    // Signatures are deterministic: the same message gives the same bytes.
    EXPECT_EQ(hexEncode(*signature) == v.signature, c.same);
    // Even the altered lists have to verify with their own signature, because it covers whatever
    // the pieces join to. With no pieces, or only empty ones, that is the empty message.
    EXPECT_TRUE(ed25519VerifyPieces(pub, c.pieces, *signature));
  }
}

// ---------------------------------------------------------------- random

TEST(Random, FillsBuffers) {
  // Asking for zero bytes is a success and not an error.
  EXPECT_TRUE(randomBytes({}).ok());
  std::vector<uint8_t> a(4096), b(4096);
  ASSERT_TRUE(randomBytes(a).ok());
  ASSERT_TRUE(randomBytes(b).ok());
  // Two independent fills of 4096 bytes practically never coincide, so equal buffers would mean a
  // source that repeats itself or a buffer left at its initial zeros.
  EXPECT_NE(a, b);
  // Nearly every byte value shows up in 4 KiB of random data; a stuck or partial fill
  // would not.
  std::vector<bool> seen(256);
  for (uint8_t x : a) seen[x] = true;
  // A given value is absent from 4096 random bytes with a chance of (255/256)^4096, about 1 in 9
  // million, so nearly always all 256 are seen. The bound of 200 leaves ample room for chance,
  // while a buffer filled only in its first 200 bytes could show at most 201 values and would
  // usually show far fewer.
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 200);
}

}  // namespace
}  // namespace alpha
