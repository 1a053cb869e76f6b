#include "alphaplan/pack_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace alpha::alphaplan {

namespace {

constexpr std::size_t kInput = 64 * 1024;
constexpr std::size_t kBlock = 512;
// The data of one extension header (a GNU long name or a PAX header) is held in memory,
// so its size field is checked against this before anything is read. Names in packs are
// 64 characters; Windows paths stay below 32,767 UTF-16 units.
constexpr int64_t kMaxExtension = 64 * 1024;

using Block = std::array<uint8_t, kBlock>;

// Reads until buf is full or src ends; returns how much arrived.
Result<std::size_t> readFull(Reader& src, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.read(buf.subspan(got));
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

// ---- gzip ----

struct gzipReader::State {
  Reader* src;
  z_stream z{};
  bool zOpen = false;
  bool srcEnded = false;
  bool ended = false;
  Error broken;
  std::vector<uint8_t> in;

  explicit State(Reader& s) : src(&s) {}
  ~State() {
    if (zOpen) inflateEnd(&z);
  }

  Result<std::size_t> read(std::span<uint8_t> buf) {
    if (!zOpen) {
      in.resize(kInput);
      // 16 + 15: a gzip wrapper only (no zlib or raw deflate stream is taken for one),
      // with the largest window, which a gzip writer may have used.
      if (inflateInit2(&z, 16 + 15) != Z_OK) return fail(Error::make("gzip: no se pudo iniciar zlib"));
      zOpen = true;
    }
    // avail_out is 32 bits wide; a shorter read is always allowed.
    buf = buf.first(std::min<std::size_t>(buf.size(), UINT_MAX));
    for (;;) {
      if (z.avail_in == 0 && !srcEnded) {
        auto n = src->read(in);
        if (!n) return fail(errorf("gzip: %w", n.error()));
        if (*n == 0) srcEnded = true;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(*n);
      }
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      std::size_t produced = buf.size() - z.avail_out;
      switch (rc) {
        case Z_STREAM_END:
          // The first member ends here; whatever follows it (another member, garbage)
          // is never decompressed.
          ended = true;
          return produced;
        case Z_OK:
          if (produced > 0) return produced;
          break;
        case Z_BUF_ERROR:
          // No progress was possible: only more input could help.
          if (srcEnded && z.avail_in == 0) return fail(Error::make("gzip: el flujo termina antes de tiempo"));
          break;
        case Z_NEED_DICT: return fail(Error::make("gzip: pide un diccionario"));
        case Z_MEM_ERROR: return fail(Error::make("gzip: memoria insuficiente"));
        default: return fail(errorf("gzip: datos danados: %s", z.msg ? z.msg : "?"));
      }
    }
  }
};

gzipReader::gzipReader(Reader& src) : state_(std::make_unique<State>(src)) {}
gzipReader::~gzipReader() = default;

Result<std::size_t> gzipReader::read(std::span<uint8_t> buf) {
  State& s = *state_;
  if (s.broken) return fail(s.broken);
  if (s.ended || buf.empty()) return 0;
  auto n = s.read(buf);
  if (!n) s.broken = n.error();
  return n;
}

// ---- tar ----

namespace {

std::string_view field(const Block& h, std::size_t off, std::size_t len) {
  return {reinterpret_cast<const char*>(h.data()) + off, len};
}

// Text up to the first NUL of a fixed-width field.
std::string_view cString(std::string_view f) { return f.substr(0, f.find('\0')); }

// An octal number field: optional leading blanks, one or more octal digits, then only
// NULs or blanks to the end of the field (or no terminator when the digits fill it).
std::optional<int64_t> parseOctal(std::string_view f) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::size_t start = i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  if (i == start) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// The size field: octal, or the base-256 form GNU tar writes for sizes beyond the octal
// digits (first byte 0x80, then a big-endian number). Negative base-256 values and any
// other leading byte with the high bit set are refused.
std::optional<int64_t> parseSize(std::string_view f) {
  auto first = static_cast<uint8_t>(f[0]);
  if (!(first & 0x80)) return parseOctal(f);
  if (first != 0x80) return std::nullopt;
  uint64_t v = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 8)) return std::nullopt;
    v = (v << 8) | static_cast<uint8_t>(f[i]);
  }
  return static_cast<int64_t>(v);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Records of a PAX header that say nothing about where an entry's data lies or what it
// is called here: times, owners and a link's target. Any other key (sparse layouts,
// character sets, extended attributes, vendor keys) is refused rather than guessed at.
bool ignoredPaxKey(std::string_view key) {
  static constexpr std::string_view kIgnored[] = {"mtime", "atime", "ctime",    "uid",    "gid",
                                                  "uname", "gname", "linkpath", "comment"};
  return std::find(std::begin(kIgnored), std::end(kIgnored), key) != std::end(kIgnored);
}

}  // namespace

struct tarReader::State {
  // The data of the current entry: at most its remaining bytes, then the end.
  struct EntryData final : Reader {
    State* s;
    explicit EntryData(State* st) : s(st) {}
    Result<std::size_t> read(std::span<uint8_t> buf) override {
      if (s->broken) return fail(s->broken);
      if (s->dataLeft == 0 || buf.empty()) return 0;
      buf = buf.first(static_cast<std::size_t>(std::min<int64_t>(s->dataLeft, static_cast<int64_t>(buf.size()))));
      auto n = s->src->read(buf);
      if (!n) {
        s->broken = errorf("tar: %w", n.error());
        return fail(s->broken);
      }
      if (*n == 0) {
        s->broken = Error::make("tar: el archivo termina dentro de una entrada");
        return fail(s->broken);
      }
      s->dataLeft -= static_cast<int64_t>(*n);
      return n;
    }
  };

  Reader* src;
  EntryData entryData{this};
  Error broken;
  bool ended = false;
  // What is left of the current entry's data, and the zeros that pad it to a block.
  int64_t dataLeft = 0;
  int64_t padLeft = 0;
  std::vector<uint8_t> scratch;

  explicit State(Reader& s) : src(&s) {}

  Error skip(int64_t n) {
    if (scratch.empty()) scratch.resize(kInput);
    while (n > 0) {
      auto want = static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(scratch.size())));
      auto got = src->read(std::span<uint8_t>(scratch.data(), want));
      if (!got) return errorf("tar: %w", got.error());
      if (*got == 0) return Error::make("tar: el archivo termina dentro de una entrada");
      n -= static_cast<int64_t>(*got);
    }
    return nullptr;
  }

  // One header block. end is set when the source ended exactly before it.
  Error readBlock(Block& b, bool& end) {
    auto n = readFull(*src, b);
    if (!n) return errorf("tar: %w", n.error());
    end = *n == 0;
    if (*n != 0 && *n != kBlock) return Error::make("tar: cabecera truncada");
    return nullptr;
  }

  // The data of an extension header, read whole (bounded by kMaxExtension), padding
  // skipped.
  Result<std::string> extensionData(int64_t size) {
    if (size > kMaxExtension) return fail(errorf("tar: cabecera extendida de %d bytes", size));
    std::string data(static_cast<std::size_t>(size), '\0');
    auto n = readFull(*src, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    if (!n) return fail(errorf("tar: %w", n.error()));
    if (*n != data.size()) return fail(Error::make("tar: el archivo termina dentro de una cabecera extendida"));
    if (Error err = skip((kBlock - size % kBlock) % kBlock)) return fail(err);
    return data;
  }

  // A GNU long name or link: the text, then NULs only.
  static Result<std::string> longText(std::string data) {
    std::size_t nul = data.find('\0');
    if (nul == 0 || data.empty()) return fail(Error::make("tar: nombre largo vacio"));
    if (nul != std::string::npos) {
      if (!allZero(asBytes(std::string_view(data).substr(nul)))) return fail(Error::make("tar: nombre largo invalido"));
      data.resize(nul);
    }
    return data;
  }

  // The records "<length> <key>=<value>\n" of a PAX header, which must fill it exactly.
  static Error paxRecords(std::string_view data, std::optional<std::string>& path, std::optional<int64_t>& size) {
    while (!data.empty()) {
      std::size_t blank = data.find(' ');
      if (blank == std::string_view::npos || blank == 0 || data[0] == '0')
        return Error::make("tar: registro PAX invalido");
      auto len = parseDecimal(data.substr(0, blank));
      if (!len || *len <= static_cast<int64_t>(blank) + 1 || *len > static_cast<int64_t>(data.size())) {
        return Error::make("tar: registro PAX invalido");
      }
      std::string_view record = data.substr(0, static_cast<std::size_t>(*len));
      data.remove_prefix(record.size());
      if (record.back() != '\n') return Error::make("tar: registro PAX invalido");
      record = record.substr(blank + 1, record.size() - blank - 2);
      std::size_t eq = record.find('=');
      if (eq == std::string_view::npos || eq == 0) return Error::make("tar: registro PAX invalido");
      std::string_view key = record.substr(0, eq);
      std::string_view value = record.substr(eq + 1);
      if (key == "path") {
        if (path || value.empty() || value.find('\0') != std::string_view::npos) {
          return Error::make("tar: registro PAX path invalido");
        }
        path = std::string(value);
      } else if (key == "size") {
        auto v = parseDecimal(value);
        if (size || !v) return Error::make("tar: registro PAX size invalido");
        size = *v;
      } else if (!ignoredPaxKey(key)) {
        return errorf("tar: registro PAX desconocido %q", key);
      }
    }
    return nullptr;
  }

  Result<std::optional<tarEntry>> next() {
    // Two steps: a size near the largest 64-bit value plus its padding would overflow.
    if (Error err = skip(dataLeft)) return fail(err);
    dataLeft = 0;
    if (Error err = skip(padLeft)) return fail(err);
    padLeft = 0;
    // Extension headers that apply to the next entry, each kind at most once.
    std::optional<std::string> longName, paxPath;
    std::optional<int64_t> paxSize;
    bool sawLongName = false, sawLongLink = false, sawPax = false;
    for (;;) {
      Block h;
      bool end = false;
      if (Error err = readBlock(h, end)) return fail(err);
      if (end) return fail(Error::make("tar: el archivo termina sin su final"));
      if (allZero(h)) {
        // The end is two zero blocks. One zero block followed by anything else (also by
        // the end of the source) is refused: a common tar always writes both, and a
        // stream cut after the first cannot be told from a damaged one.
        if (sawLongName || sawLongLink || sawPax) return fail(Error::make("tar: cabecera extendida sin entrada"));
        if (Error err = readBlock(h, end)) return fail(err);
        if (end || !allZero(h)) return fail(Error::make("tar: final del archivo incompleto"));
        ended = true;
        return std::optional<tarEntry>();
      }
      auto sum = parseOctal(field(h, 148, 8));
      unsigned actual = 0;
      for (std::size_t i = 0; i < kBlock; ++i) actual += (i >= 148 && i < 156) ? ' ' : h[i];
      // Only the unsigned sum that every current tar writes; the signed sum of some old
      // writers differs only for bytes above 127 and is not accepted.
      if (!sum || *sum != static_cast<int64_t>(actual)) return fail(Error::make("tar: suma de control incorrecta"));
      std::string_view magic = field(h, 257, 8);
      bool posix = magic == std::string_view(
                                "ustar\0"
                                "00",
                                8);
      if (!posix && magic != std::string_view("ustar  \0", 8)) return fail(Error::make("tar: formato no ustar"));
      auto size = parseSize(field(h, 124, 12));
      if (!size) return fail(Error::make("tar: tamano invalido"));
      char type = static_cast<char>(h[156]);
      switch (type) {
        case 'L':
        case 'K': {
          bool& saw = type == 'L' ? sawLongName : sawLongLink;
          if (saw) return fail(Error::make("tar: nombre largo repetido"));
          saw = true;
          auto data = extensionData(*size);
          if (!data) return fail(data.error());
          auto text = longText(std::move(*data));
          if (!text) return fail(text.error());
          // A link's target is not part of an entry as returned here.
          if (type == 'L') longName = std::move(*text);
          continue;
        }
        case 'x': {
          if (sawPax) return fail(Error::make("tar: cabecera PAX repetida"));
          sawPax = true;
          auto data = extensionData(*size);
          if (!data) return fail(data.error());
          if (Error err = paxRecords(*data, paxPath, paxSize)) return fail(err);
          continue;
        }
        case 'g':
          // A global PAX header would change how every later entry is read; packs have
          // none, so it is refused rather than ignored.
          return fail(Error::make("tar: cabecera PAX global"));
        case '0':
        case '\0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': break;
        default: return fail(errorf("tar: tipo de entrada desconocido %q", std::string_view(&type, 1)));
      }
      tarEntry e;
      e.Type = type;
      if (paxPath && longName) return fail(Error::make("tar: dos nombres largos para una entrada"));
      if (paxPath) {
        e.Name = std::move(*paxPath);
      } else if (longName) {
        e.Name = std::move(*longName);
      } else {
        e.Name = std::string(cString(field(h, 0, 100)));
        // Only the POSIX form has a prefix; GNU tar keeps other fields there.
        std::string_view prefix = cString(field(h, 345, 155));
        if (posix && !prefix.empty()) e.Name = std::string(prefix) + "/" + e.Name;
      }
      if (e.Name.empty()) return fail(Error::make("tar: entrada sin nombre"));
      // Every type's data is the size field's bytes: a link or folder normally has none,
      // and one that claims some is read past like any other entry's.
      e.Size = paxSize ? *paxSize : *size;
      dataLeft = e.Size;
      padLeft = (kBlock - e.Size % kBlock) % kBlock;
      return std::optional<tarEntry>(std::move(e));
    }
  }
};

tarReader::tarReader(Reader& src) : state_(std::make_unique<State>(src)) {}
tarReader::~tarReader() = default;

Result<std::optional<tarEntry>> tarReader::next() {
  State& s = *state_;
  if (s.broken) return fail(s.broken);
  if (s.ended) return std::optional<tarEntry>();
  auto e = s.next();
  if (!e) s.broken = e.error();
  return e;
}

Reader& tarReader::data() { return state_->entryData; }

}  // namespace alpha::alphaplan
