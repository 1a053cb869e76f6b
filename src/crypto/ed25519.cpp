#include "crypto/ed25519.h"

#include <gcrypt.h>

#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "crypto/gcrypt_init.h"
#include "crypto/random.h"

namespace alpha {

namespace {

// Little-endian encodings of the field prime p = 2^255 - 19 and the group order
// L = 2^252 + 27742317777372353535851937790883648493.
// Sixteen bytes a line, so a byte's place can be read off.
// clang-format off
constexpr uint8_t kFieldPrime[32] = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// clang-format on

// a < b for 32-byte little-endian numbers.
bool lessThan(const uint8_t* a, const uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// RFC 8032 5.1.3 refuses a y coordinate not below p, and the sign bit set on a point
// whose x is zero (y = 1 or y = p - 1). That is all R needs: verification compares R
// byte for byte with the (canonical) encoding of the point it computes.
bool canonicalEncoding(const uint8_t* enc) {
  uint8_t y[32];
  std::memcpy(y, enc, 32);
  bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!lessThan(y, kFieldPrime)) return false;
  if (sign) {
    static constexpr uint8_t kOne[32] = {1};
    uint8_t minusOne[32];
    std::memcpy(minusOne, kFieldPrime, 32);
    minusOne[0] -= 1;
    if (std::memcmp(y, kOne, 32) == 0 || std::memcmp(y, minusOne, 32) == 0) return false;
  }
  return true;
}

// The eight points of small order (canonical encodings). RFC 8032 lets them through as
// public keys, but under one of them a signature can be made for any message without a
// private key, so no real key is one of them and they are refused.
constexpr uint8_t kSmallOrder[8][32] = {
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

// Owns one libgcrypt big number.
class Mpi {
 public:
  Mpi() : m_(gcry_mpi_new(0)) {}
  explicit Mpi(gcry_mpi_t adopt) : m_(adopt) {}
  ~Mpi() { gcry_mpi_release(m_); }  // libgcrypt wipes the limbs it frees
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  // A number for secret values: libgcrypt keeps it apart and multiplies points by it in
  // constant time.
  static Mpi secret() { return Mpi(gcry_mpi_snew(0)); }
  Mpi(Mpi&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Mpi& operator=(Mpi&& o) noexcept {
    std::swap(m_, o.m_);
    return *this;
  }
  operator gcry_mpi_t() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

 private:
  gcry_mpi_t m_;
};

// Owns one libgcrypt curve point.
class Point {
 public:
  Point() : p_(gcry_mpi_point_new(0)) {}
  ~Point() { gcry_mpi_point_release(p_); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  operator gcry_mpi_point_t() const { return p_; }

 private:
  gcry_mpi_point_t p_;
};

// The curve, opened for one operation: libgcrypt's curve contexts keep scratch values
// and must not be shared between threads. The constants come from libgcrypt's own
// table of Ed25519.
class Curve {
 public:
  Curve() = default;
  ~Curve() {
    gcry_mpi_point_release(g_);
    gcry_ctx_release(ctx_);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  bool open() {
    if (gcry_mpi_ec_new(&ctx_, nullptr, "Ed25519")) return false;
    p_ = Mpi(gcry_mpi_ec_get_mpi("p", ctx_, 1));
    d_ = Mpi(gcry_mpi_ec_get_mpi("b", ctx_, 1));  // libgcrypt names the Edwards d "b"
    n_ = Mpi(gcry_mpi_ec_get_mpi("n", ctx_, 1));
    g_ = gcry_mpi_ec_get_point("g", ctx_, 1);
    return p_ && d_ && n_ && g_;
  }

  gcry_ctx_t ctx() const { return ctx_; }
  gcry_mpi_t p() const { return p_; }
  gcry_mpi_t d() const { return d_; }
  gcry_mpi_t order() const { return n_; }
  gcry_mpi_point_t base() const { return g_; }

 private:
  gcry_ctx_t ctx_ = nullptr;
  Mpi p_{nullptr}, d_{nullptr}, n_{nullptr};
  gcry_mpi_point_t g_ = nullptr;
};

// A little-endian number (32 or 64 bytes) as an MPI, optionally a secret one.
Mpi fromLittleEndian(const uint8_t* le, size_t len, bool secret) {
  uint8_t be[64];
  for (size_t i = 0; i < len; ++i) be[i] = le[len - 1 - i];
  gcry_mpi_t m = nullptr;
  gcry_error_t err = gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be, len, nullptr);
  wipe(std::span<uint8_t>(be, len));
  if (err) return Mpi(nullptr);
  if (secret) gcry_mpi_set_flag(m, GCRYMPI_FLAG_SECURE);
  return Mpi(m);
}

// value mod the group order, keeping secret values in secret numbers.
Mpi reduced(const Curve& c, const uint8_t* le, size_t len, bool secret) {
  Mpi v = fromLittleEndian(le, len, secret);
  if (!v) return v;
  Mpi r = secret ? Mpi::secret() : Mpi();
  gcry_mpi_mod(r, v, c.order());
  return r;
}

// 32 bytes little-endian of a number below 2^256.
bool toLittleEndian(gcry_mpi_t v, uint8_t* out) {
  uint8_t be[32];
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, v) || n > 32) return false;
  std::memset(out, 0, 32);
  for (size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  wipe(std::span<uint8_t>(be, sizeof be));
  return true;
}

// RFC 8032 5.1.2: y little-endian with the low bit of x in the top bit.
bool encodePoint(const Curve& c, gcry_mpi_point_t pt, uint8_t* out) {
  Mpi x, y;
  if (gcry_mpi_ec_get_affine(x, y, pt, c.ctx())) return false;
  if (!toLittleEndian(y, out)) return false;
  if (gcry_mpi_test_bit(x, 0)) out[31] |= 0x80;
  return true;
}

// RFC 8032 5.1.3 on generic big numbers (libgcrypt's own decoder aborts the process on
// off-curve input). Refuses what is not the canonical encoding of a curve point.
bool decodePoint(const Curve& c, const uint8_t* enc, Point& out) {
  if (!canonicalEncoding(enc)) return false;
  uint8_t le[32];
  std::memcpy(le, enc, 32);
  bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  Mpi y = fromLittleEndian(le, 32, false);
  if (!y) return false;
  gcry_mpi_t p = c.p();

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
  Mpi one(gcry_mpi_set_ui(nullptr, 1)), y2, u, v, v3, t, exp, x, vx2, negU;
  gcry_mpi_mulm(y2, y, y, p);
  gcry_mpi_subm(u, y2, one, p);
  gcry_mpi_mulm(v, c.d(), y2, p);
  gcry_mpi_addm(v, v, one, p);
  gcry_mpi_mulm(v3, v, v, p);
  gcry_mpi_mulm(v3, v3, v, p);
  gcry_mpi_mulm(t, v3, v3, p);
  gcry_mpi_mulm(t, t, v, p);
  gcry_mpi_mulm(t, t, u, p);
  gcry_mpi_sub_ui(exp, p, 5);
  gcry_mpi_rshift(exp, exp, 3);
  gcry_mpi_powm(t, t, exp, p);
  gcry_mpi_mulm(x, u, v3, p);
  gcry_mpi_mulm(x, x, t, p);
  gcry_mpi_mulm(vx2, x, x, p);
  gcry_mpi_mulm(vx2, vx2, v, p);
  gcry_mpi_subm(negU, p, u, p);
  if (gcry_mpi_cmp(vx2, u) != 0) {
    if (gcry_mpi_cmp(vx2, negU) != 0) return false;  // not on the curve
    // Multiply by a square root of -1: 2^((p-1)/4).
    Mpi two(gcry_mpi_set_ui(nullptr, 2)), sqrtM1;
    gcry_mpi_sub_ui(exp, p, 1);
    gcry_mpi_rshift(exp, exp, 2);
    gcry_mpi_powm(sqrtM1, two, exp, p);
    gcry_mpi_mulm(x, x, sqrtM1, p);
  }
  bool xZero = gcry_mpi_cmp_ui(x, 0) == 0;
  if (xZero && sign) return false;
  if ((gcry_mpi_test_bit(x, 0) != 0) != sign) gcry_mpi_subm(x, p, x, p);
  gcry_mpi_point_set(out, x, y, one);
  return true;
}

// SHA-512 over several pieces, streamed so that large messages are never copied.
class Sha512 {
 public:
  Sha512() {
    if (gcry_md_open(&h_, GCRY_MD_SHA512, 0)) h_ = nullptr;
  }
  ~Sha512() {
    if (h_) gcry_md_close(h_);
  }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  bool ok() const { return h_ != nullptr; }
  Sha512& update(const uint8_t* data, size_t len) {
    if (len) gcry_md_write(h_, data, len);
    return *this;
  }
  Sha512& update(std::span<const uint8_t> data) { return update(data.data(), data.size()); }
  Sha512& update(Ed25519Pieces pieces) {
    for (std::span<const uint8_t> piece : pieces) update(piece);
    return *this;
  }
  void finish(uint8_t* out) { std::memcpy(out, gcry_md_read(h_, GCRY_MD_SHA512), 64); }

 private:
  gcry_md_hd_t h_ = nullptr;
};

// The secret scalar and nonce prefix of a seed (RFC 8032 5.1.5), and the public key.
struct ExpandedKey {
  Mpi scalar{nullptr};
  uint8_t prefix[32];
  uint8_t publicKey[32];
  ~ExpandedKey() { wipe(std::span<uint8_t>(prefix)); }
};

Error expandKey(const Curve& c, std::span<const uint8_t> seed, ExpandedKey& key) {
  if (seed.size() != kEd25519SeedSize) return errorf("ed25519: bad seed length: %d", seed.size());
  uint8_t h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  key.scalar = reduced(c, h, 32, true);
  std::memcpy(key.prefix, h + 32, 32);
  wipe(std::span<uint8_t>(h));
  if (!key.scalar) return Error::make("ed25519: libgcrypt refused the key");
  Point a;
  gcry_mpi_ec_mul(a, key.scalar, c.base(), c.ctx());
  if (!encodePoint(c, a, key.publicKey)) return Error::make("ed25519: cannot encode the public key");
  return nullptr;
}

Error openCurve(Curve& c) {
  if (Error err = gcryptReady()) return err;
  if (!c.open()) return Error::make("ed25519: libgcrypt has no Ed25519 curve");
  return nullptr;
}

}  // namespace

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  const std::span<const uint8_t> whole[] = {message};
  return ed25519VerifyPieces(publicKey, whole, signature);
}

bool ed25519VerifyPieces(std::span<const uint8_t> publicKey, Ed25519Pieces message,
                         std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  const uint8_t* r = signature.data();
  const uint8_t* s = signature.data() + 32;
  // S must be below L: S + L would otherwise be a second encoding of the same signature
  // (libgcrypt's own verification reduces it and accepts).
  if (!lessThan(s, kGroupOrder)) return false;
  if (!canonicalEncoding(r)) return false;
  for (const auto& small : kSmallOrder) {
    if (std::memcmp(publicKey.data(), small, 32) == 0) return false;
  }
  Curve c;
  if (openCurve(c)) return false;
  Point a;
  if (!decodePoint(c, publicKey.data(), a)) return false;

  Sha512 hash;
  if (!hash.ok()) return false;
  uint8_t digest[64];
  hash.update(r, 32).update(publicKey).update(message).finish(digest);
  Mpi k = reduced(c, digest, 64, false);
  Mpi sv = fromLittleEndian(s, 32, false);
  if (!k || !sv) return false;

  // [S]B - [k]A must encode to R byte for byte.
  Point sb, ka, q;
  gcry_mpi_ec_mul(sb, sv, c.base(), c.ctx());
  gcry_mpi_ec_mul(ka, k, a, c.ctx());
  gcry_mpi_ec_sub(q, sb, ka, c.ctx());
  uint8_t enc[32];
  return encodePoint(c, q, enc) && std::memcmp(enc, r, 32) == 0;
}

Result<Ed25519Signature> ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message) {
  const std::span<const uint8_t> whole[] = {message};
  return ed25519SignPieces(seed, whole);
}

Result<Ed25519Signature> ed25519SignPieces(std::span<const uint8_t> seed, Ed25519Pieces message) {
  Curve c;
  if (Error err = openCurve(c)) return fail(err);
  ExpandedKey key;
  if (Error err = expandKey(c, seed, key)) return fail(err);

  Ed25519Signature sig;
  uint8_t digest[64];
  Sha512 nonceHash;
  if (!nonceHash.ok()) return fail(Error::make("ed25519: cannot open SHA-512"));
  nonceHash.update(key.prefix, 32).update(message).finish(digest);
  Mpi nonce = reduced(c, digest, 64, true);
  wipe(std::span<uint8_t>(digest));
  if (!nonce) return fail(Error::make("ed25519: libgcrypt refused the nonce"));
  Point rp;
  gcry_mpi_ec_mul(rp, nonce, c.base(), c.ctx());
  if (!encodePoint(c, rp, sig.data())) return fail(Error::make("ed25519: cannot encode R"));

  Sha512 challengeHash;
  if (!challengeHash.ok()) return fail(Error::make("ed25519: cannot open SHA-512"));
  challengeHash.update(sig.data(), 32).update(key.publicKey, 32).update(message).finish(digest);
  Mpi k = reduced(c, digest, 64, false);
  if (!k) return fail(Error::make("ed25519: libgcrypt refused the challenge"));
  Mpi s = Mpi::secret();
  gcry_mpi_mulm(s, k, key.scalar, c.order());
  gcry_mpi_addm(s, s, nonce, c.order());
  if (!toLittleEndian(s, sig.data() + 32)) return fail(Error::make("ed25519: cannot encode S"));
  return sig;
}

Result<Ed25519PublicKey> ed25519PublicKey(std::span<const uint8_t> seed) {
  Curve c;
  if (Error err = openCurve(c)) return fail(err);
  ExpandedKey key;
  if (Error err = expandKey(c, seed, key)) return fail(err);
  Ed25519PublicKey out;
  std::memcpy(out.data(), key.publicKey, out.size());
  return out;
}

Result<Ed25519KeyPair> ed25519GenerateKey() {
  Ed25519KeyPair pair;
  if (Error err = randomBytes(pair.seed)) return fail(err);
  auto pub = ed25519PublicKey(pair.seed);
  if (!pub) {
    wipe(pair.seed);
    return fail(pub.error());
  }
  pair.publicKey = *pub;
  return pair;
}

}  // namespace alpha
