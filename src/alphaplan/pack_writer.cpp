#include "alphaplan/pack_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"

namespace alpha::alphaplan {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 64 * 1024;
// Fixed so that a pack depends on its entries alone, never on the zlib defaults of the
// machine that wrote it.
constexpr int kLevel = 6;
// "Unknown": zlib would write the building system's code (3 on Linux, 10 on Windows), and
// the same entries must give the same bytes wherever the pack is written.
constexpr int kGzipOS = 255;
// The largest size the 11 octal digits of the ustar size field can hold (8 GiB - 1).
constexpr int64_t kMaxOctalSize = 077777777777;

using Block = std::array<uint8_t, kBlock>;

// Writes value as zero-padded octal into the width-1 leading bytes of field, NUL last.
void putOctal(std::span<uint8_t> field, uint64_t value) {
  std::size_t digits = field.size() - 1;
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

// A ustar header for an entry whose name fits the 100-byte name field (longer names
// travel in a PAX record before it and the field keeps their first 100 bytes).
Block ustarHeader(std::string_view name, char type, int64_t size) {
  Block h{};
  auto field = [&h](std::size_t off, std::size_t len) { return std::span<uint8_t>(h.data() + off, len); };
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  putOctal(field(100, 8), 0644);
  putOctal(field(108, 8), 0);
  putOctal(field(116, 8), 0);
  // A size beyond the octal field is carried by the PAX "size" record; the field holds 0.
  putOctal(field(124, 12), size > kMaxOctalSize ? 0 : static_cast<uint64_t>(size));
  putOctal(field(136, 12), 0);
  h[156] = static_cast<uint8_t>(type);
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  putOctal(field(329, 8), 0);
  putOctal(field(337, 8), 0);
  // The checksum is summed with its own field taken as blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  putOctal(field(148, 7), sum);
  h[155] = ' ';
  return h;
}

// One PAX record: "<length> <key>=<value>\n", where the length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t rest = key.size() + value.size() + 3;  // blank, '=', newline
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

struct packWriter::State {
  std::function<Error(std::span<const uint8_t>)> sink;
  z_stream z{};
  bool zOpen = false;
  bool finished = false;
  // The first failure; every later call returns it, since the stream is then broken.
  Error broken;
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> in = std::vector<uint8_t>(kChunk);
  gz_header gzHeader{};

  ~State() {
    if (zOpen) deflateEnd(&z);
  }

  Error open() {
    if (zOpen) return nullptr;
    // windowBits 16 + 15: a gzip wrapper; the header is set by hand (no name, time 0).
    if (deflateInit2(&z, kLevel, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error::make("paquete: no se pudo iniciar zlib");
    }
    zOpen = true;
    gzHeader.time = 0;
    gzHeader.os = kGzipOS;
    if (deflateSetHeader(&z, &gzHeader) != Z_OK) return Error::make("paquete: cabecera gzip");
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return nullptr;
  }

  // Hands the full output buffer to the sink.
  Error drain() {
    std::size_t n = out.size() - z.avail_out;
    if (n == 0) return nullptr;
    Error err = sink(std::span<const uint8_t>(out.data(), n));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return err;
  }

  // Compresses data; with Z_FINISH also ends the member and hands everything over.
  Error deflateBytes(std::span<const uint8_t> data, int flush) {
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Error::make("paquete: error de zlib");
      if (z.avail_out == 0) {
        if (Error err = drain()) return err;
        continue;
      }
      if (flush == Z_FINISH) {
        if (rc != Z_STREAM_END) continue;
        return drain();
      }
      if (z.avail_in == 0) return nullptr;
    }
  }

  Error put(std::span<const uint8_t> data) {
    while (!data.empty()) {
      // avail_in is 32 bits wide; the pieces here are small anyway.
      auto piece = data.first(std::min(data.size(), kChunk));
      if (Error err = deflateBytes(piece, Z_NO_FLUSH)) return err;
      data = data.subspan(piece.size());
    }
    return nullptr;
  }

  Error addEntry(std::string_view name, char type, int64_t size, Reader& content) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      return errorf("paquete: nombre de entrada invalido %q", name);
    }
    if (size < 0) return errorf("paquete: %s: tamano negativo", name);
    if (Error err = open()) return err;
    if (name.size() > 100 || size > kMaxOctalSize) {
      std::string records;
      if (name.size() > 100) records += paxRecord("path", name);
      if (size > kMaxOctalSize) records += paxRecord("size", std::to_string(size));
      std::string paxName = "PaxHeaders/" + std::string(name.substr(0, 100 - 11));
      Block pax = ustarHeader(paxName, 'x', static_cast<int64_t>(records.size()));
      if (Error err = put(pax)) return err;
      if (Error err = put(asBytes(records))) return err;
      if (Error err = pad(records.size())) return err;
    }
    Block header = ustarHeader(name, type, size);
    if (Error err = put(header)) return err;
    // Exactly size bytes, then one more read that must find the end.
    int64_t left = size;
    for (;;) {
      std::size_t want = left > 0 ? static_cast<std::size_t>(std::min<int64_t>(left, kChunk)) : 1;
      auto n = content.read(std::span<uint8_t>(in.data(), want));
      if (!n) return errorf("paquete: %s: %w", name, n.error());
      if (left == 0) {
        if (*n != 0) return errorf("paquete: %s: el contenido tiene mas de %d bytes", name, size);
        break;
      }
      if (*n == 0) return errorf("paquete: %s: el contenido termina antes de %d bytes", name, size);
      if (Error err = put(std::span<const uint8_t>(in.data(), *n))) return err;
      left -= static_cast<int64_t>(*n);
    }
    return pad(static_cast<uint64_t>(size));
  }

  // Zeroes up to the next block boundary after size bytes of data.
  Error pad(uint64_t size) {
    static constexpr Block kZero{};
    std::size_t rest = static_cast<std::size_t>(size % kBlock);
    if (rest == 0) return nullptr;
    return put(std::span<const uint8_t>(kZero.data(), kBlock - rest));
  }

  Error end() {
    if (Error err = open()) return err;
    static constexpr std::array<uint8_t, 2 * kBlock> kEnd{};
    if (Error err = put(kEnd)) return err;
    return deflateBytes({}, Z_FINISH);
  }
};

packWriter::packWriter(std::function<Error(std::span<const uint8_t>)> sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
}
packWriter::~packWriter() = default;

Error packWriter::add(std::string_view name, int64_t size, Reader& content) { return add(name, '0', size, content); }

Error packWriter::add(std::string_view name, char type, int64_t size, Reader& content) {
  State& s = *state_;
  if (s.broken) return s.broken;
  if (s.finished) return Error::make("paquete: ya terminado");
  s.broken = s.addEntry(name, type, size, content);
  return s.broken;
}

Error packWriter::finish() {
  State& s = *state_;
  if (s.broken) return s.broken;
  if (s.finished) return Error::make("paquete: ya terminado");
  s.finished = true;
  s.broken = s.end();
  return s.broken;
}

}  // namespace alpha::alphaplan
