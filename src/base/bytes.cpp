#include "base/bytes.h"

#include <cstring>

#include "base/text.h"

namespace alpha {

void wipe(std::span<uint8_t> buf) {
  if (buf.empty()) return;
  volatile uint8_t* p = buf.data();
  for (size_t i = 0; i < buf.size(); ++i) p[i] = 0;
}

void wipe(std::string& s) {
  if (s.empty()) return;
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string hexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(Error::make("encoding/hex: odd length hex string"));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(text[2 * i]);
    int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::make("encoding/hex: invalid byte"));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// The decoding tables: for each place in a group of four characters, the 6-bit value of
// a character already shifted to where it lands in the group's 24 bits, or kBadChar for
// a character outside the alphabet ('=' included). Or-ing the four entries gives the
// group's bytes and, in bit 24, whether any character was bad.
constexpr uint32_t kBadChar = 1u << 24;

struct Base64Tables {
  uint32_t place[4][256];
};

constexpr Base64Tables makeBase64Tables() {
  Base64Tables t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    for (int i = 0; i < 64; ++i) {
      if (static_cast<unsigned char>(kB64[i]) == c) v = i;
    }
    for (int k = 0; k < 4; ++k) {
      t.place[k][c] = v < 0 ? kBadChar : static_cast<uint32_t>(v) << (18 - 6 * k);
    }
  }
  return t;
}

constexpr Base64Tables kBase64Decode = makeBase64Tables();

inline uint32_t groupValue(const unsigned char* p) {
  return kBase64Decode.place[0][p[0]] | kBase64Decode.place[1][p[1]] | kBase64Decode.place[2][p[2]] |
         kBase64Decode.place[3][p[3]];
}

}  // namespace

Result<Bytes> base64Decode(std::string_view text) {
  auto bad = [] { return fail(Error::make("illegal base64 data")); };
  if (text.size() % 4 != 0) return bad();
  if (text.empty()) return Bytes{};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  const unsigned char* last = p + 4 * (groups - 1);
  // Padding can only stand in the last group's third and fourth places.
  const int pad = last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
  Bytes out(3 * groups - static_cast<size_t>(pad));
  uint8_t* o = out.data();

  // Every group but the last one holds four characters of the alphabet. Each writes
  // four bytes and keeps three: the fourth lands on the next group's first byte, and
  // the last group always has one.
  for (; p != last; p += 4, o += 3) {
    uint32_t v = groupValue(p);
    if (v & kBadChar) return bad();
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0};
    std::memcpy(o, bytes, 4);
  }

  // Padding decodes as zero bits, as 'A' does.
  const unsigned char tail[4] = {last[0], last[1], pad == 2 ? uint8_t{'A'} : last[2],
                                 pad >= 1 ? uint8_t{'A'} : last[3]};
  uint32_t v = groupValue(tail);
  if (v & kBadChar) return bad();
  // The bits below the last encoded byte must be zero, so that every byte string has
  // exactly one accepted encoding.
  if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return bad();
  o[0] = static_cast<uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<uint8_t>(v);
  return out;
}

}  // namespace alpha
