// Packs: the deterministic writer, the gzip and tar readers, and both against archives
// made by the real tar and gzip programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alphaplan/pack_reader.h"
#include "alphaplan/pack_writer.h"
#include "base/bytes.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;
using testing::errOf;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::TempDir;

// A byte source over a text, at most `piece` bytes per read.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text, std::size_t piece = 1 << 20) : text_(std::move(text)), piece_(piece) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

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

// `size` bytes of a pattern that deflate cannot shrink much, made as they are read, so a
// huge entry costs no memory.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      buf[i] = static_cast<uint8_t>(x_);
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

std::string sha256Text(std::string_view content) { return hexEncode(sha256(asBytes(content))); }

struct Entry {
  std::string name;
  std::string content;
  char type = '0';
};

// The bytes of a pack holding entries in order; the content is handed out in small
// pieces so the writer's reading in chunks is exercised.
Bytes writePack(const std::vector<Entry>& entries) {
  Bytes out;
  packWriter w([&out](std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return Error();
  });
  for (const Entry& e : entries) {
    TextReader content(e.content, 4093);
    EXPECT_THAT(w.add(e.name, e.type, static_cast<int64_t>(e.content.size()), content), IsOk()) << e.name;
  }
  EXPECT_THAT(w.finish(), IsOk());
  return out;
}

Entry contentEntry(std::string content) { return Entry{sha256Text(content), std::move(content)}; }

std::string blob(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}

// ---- the real tar and gzip programs (host only) ----

#ifdef _WIN32
#define SKIP_WITHOUT_TAR() GTEST_SKIP() << "the tar and gzip programs are tested on the host"
#else
#define SKIP_WITHOUT_TAR() \
  do {                     \
  } while (0)
#endif

struct Shell {
  int status;
  std::string output;
};

// Runs a shell command in dir and returns its exit status and standard output.
Shell shell(const fs::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && " + command;
  Shell r{-1, {}};
#ifndef _WIN32
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = pclose(p);
#endif
  return r;
}

// A listing of tar tv with every run of blanks made one, since its columns are aligned.
std::string oneBlank(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- writer ----

TEST(PackWriter, SameEntriesGiveSameBytesAndOrderMatters) {
  std::vector<Entry> entries = {contentEntry("alpha"), contentEntry(blob(70000, 'b')), contentEntry("")};
  Bytes first = writePack(entries);
  EXPECT_EQ(first, writePack(entries));
  std::swap(entries[0], entries[1]);
  EXPECT_NE(first, writePack(entries));
}

// The release tool may run on another machine than the one that checks a pack: the bytes
// of a pack are the same under Linux and Windows (both trees run this), with no time,
// owner or system in them.
TEST(PackWriter, BytesDoNotDependOnTheMachine) {
  Bytes pack = writePack({contentEntry("alpha"), contentEntry("")});
  EXPECT_EQ(hexEncode(sha256(pack)), "8cd16c8dca3f7b8f6797609c519f066aeafdc1477a0def456621f0fc75ded5c3");
}

TEST(PackWriter, GzipHeaderHasNoNameNoTimeAndAFixedSystem) {
  Bytes pack = writePack({contentEntry("x")});
  ASSERT_GE(pack.size(), 10u);
  EXPECT_EQ(pack[0], 0x1f);
  EXPECT_EQ(pack[1], 0x8b);
  EXPECT_EQ(pack[2], 8);  // deflate
  EXPECT_EQ(pack[3], 0);  // no name, comment, extra field or header check
  EXPECT_EQ((Bytes{pack.begin() + 4, pack.begin() + 8}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(pack[9], 255);
}

TEST(PackWriter, RealTarListsAndExtractsTheEntries) {
  SKIP_WITHOUT_TAR();
  TempDir dir;
  std::string longName = std::string(120, 'n') + "/" + std::string(40, 'm');
  std::vector<Entry> entries = {contentEntry("first file\n"), contentEntry(blob(1 << 20, 'z')), contentEntry(""),
                                Entry{longName, "long named"}};
  writeFile(dir / "p.tar.gz", writePack(entries));

  Shell list = shell(dir.path(), "tar tzvf p.tar.gz 2>&1");
  ASSERT_EQ(list.status, 0) << list.output;
  for (const Entry& e : entries) {
    // Mode, owner, size, time and name, as a common tar prints them.
    std::string line = format("-rw-r--r-- 0/0 %d 1970-01-01 00:00 %s\n", e.content.size(), e.name);
    EXPECT_THAT(oneBlank(list.output), HasSubstr(line));
  }

  fs::create_directory(dir / "out");
  Shell extract = shell(dir.path(), "tar xzf p.tar.gz -C out 2>&1");
  ASSERT_EQ(extract.status, 0) << extract.output;
  for (const Entry& e : entries) EXPECT_EQ(readFile(dir / "out" / e.name), e.content) << e.name;
  // gzip itself checks the member's length and CRC.
  Shell test = shell(dir.path(), "gzip -t p.tar.gz 2>&1");
  EXPECT_EQ(test.status, 0) << test.output;
}

// A size beyond the ustar field (8 GiB - 1) travels in a PAX record. The test keeps only
// the beginning of the pack, which holds the headers, and lets the real tar list it.
TEST(PackWriter, SizeBeyondTheUstarFieldIsAPaxRecord) {
  SKIP_WITHOUT_TAR();
  const int64_t huge = 077777777777ll + 2;
  const Error enough = Error::make("enough");
  Bytes head;
  packWriter w([&](std::span<const uint8_t> b) {
    head.insert(head.end(), b.begin(), b.end());
    return head.size() >= 256 * 1024 ? enough : Error();
  });
  PatternReader content(huge);
  Error err = w.add(std::string(64, 'a'), huge, content);
  EXPECT_TRUE(is(err, enough)) << err.text();
  // The writer is broken from then on.
  TextReader more("x");
  EXPECT_TRUE(is(w.add(std::string(64, 'b'), 1, more), enough));
  EXPECT_TRUE(is(w.finish(), enough));

  TempDir dir;
  writeFile(dir / "head.tar.gz", head);
  Shell list = shell(dir.path(), "tar tzvf head.tar.gz 2>/dev/null");
  EXPECT_THAT(oneBlank(list.output),
              HasSubstr(format("-rw-r--r-- 0/0 %d 1970-01-01 00:00 %s\n", huge, std::string(64, 'a'))));
}

TEST(PackWriter, RefusesContentOfAnotherLengthAndBadNames) {
  struct Case {
    const char* what;
    std::string name;
    int64_t size;
    std::string content;
  };
  const Case cases[] = {
      {"shorter content", "a", 10, "123456789"},
      {"longer content", "a", 3, "1234"},
      {"negative size", "a", -1, ""},
      {"empty name", "", 1, "1"},
      {"NUL in the name", std::string("a\0b", 3), 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packWriter w([](std::span<const uint8_t>) { return Error(); });
    TextReader content(c.content, 2);
    Error err = w.add(c.name, c.size, content);
    EXPECT_TRUE(err);
    EXPECT_EQ(w.finish(), err);
  }
}

TEST(PackWriter, ContentFailureAndSinkFailureAreReturned) {
  struct FailingReader final : Reader {
    Error failure = Error::make("disco roto");
    Result<std::size_t> read(std::span<uint8_t>) override { return fail(failure); }
  } broken;
  packWriter w([](std::span<const uint8_t>) { return Error(); });
  Error err = w.add("a", 5, broken);
  EXPECT_TRUE(is(err, broken.failure)) << err.text();

  const Error full = Error::make("sin espacio");
  packWriter refused([&](std::span<const uint8_t>) { return full; });
  TextReader empty("");
  EXPECT_THAT(refused.add("a", 0, empty), IsOk());  // nothing reached the sink yet
  EXPECT_TRUE(is(refused.finish(), full));
}

TEST(PackWriter, NothingMayBeAddedAfterFinish) {
  packWriter w([](std::span<const uint8_t>) { return Error(); });
  EXPECT_THAT(w.finish(), IsOk());
  TextReader content("x");
  EXPECT_TRUE(w.add("a", 1, content));
  EXPECT_TRUE(w.finish());
}

// ---- reader ----

// A byte source over a text that counts how much of it was handed out.
class CountingText final : public Reader {
 public:
  explicit CountingText(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// One gzip member of raw, as the gzip program would write it.
Bytes gz(std::string_view raw, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes concat(Bytes a, std::span<const uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A tar header block built field by field, so a case can spoil exactly one thing.
struct Header {
  std::string name;
  char type = '0';
  int64_t size = 0;
  std::string prefix{};
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);
  // Replaces the octal size field when set (base-256, bad digits).
  std::optional<std::string> sizeField{};
  int checksumError = 0;
};

// value in octal, zero-padded to width digits.
std::string octal(uint64_t value, int width) {
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value; --i, value >>= 3)
    s[static_cast<std::size_t>(i)] = static_cast<char>('0' + (value & 7));
  return s;
}

std::string headerBlock(const Header& h) {
  std::string b(512, '\0');
  auto put = [&b](std::size_t off, std::string_view v) { std::copy(v.begin(), v.end(), b.begin() + off); };
  put(0, h.name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, h.sizeField ? *h.sizeField : octal(static_cast<uint64_t>(h.size), 11));
  put(136, "00000000000");
  b[156] = h.type;
  put(257, h.magic);
  put(345, h.prefix);
  put(148, "        ");
  unsigned sum = 0;
  for (char c : b) sum += static_cast<uint8_t>(c);
  put(148, octal(sum + h.checksumError, 6));
  b[155] = ' ';
  return b;
}

// A size field in the base-256 form GNU tar writes for sizes beyond the octal digits.
std::string base256(int64_t size) {
  std::string f(12, '\0');
  f[0] = '\x80';
  for (int i = 11; i > 0 && size; --i, size >>= 8) f[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xff);
  return f;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A header and its data (the header's size is the data's unless set).
std::string tarEntryBytes(Header h, const std::string& data) {
  if (h.size == 0 && !h.sizeField) h.size = static_cast<int64_t>(data.size());
  return headerBlock(h) + padded(data);
}
std::string file(const std::string& name, const std::string& data) { return tarEntryBytes(Header{name}, data); }
std::string paxHeader(const std::string& records) { return tarEntryBytes(Header{"PaxHeaders/x", 'x'}, records); }
std::string longName(const std::string& name) { return tarEntryBytes(Header{"././@LongLink", 'L'}, name + '\0'); }
const std::string kEnd(1024, '\0');

// Everything a pack holds, read the way the extraction reads it.
struct Listing {
  // "name type size" per entry.
  std::vector<std::string> entries;
  std::vector<std::string> contents;
  Error err;
};

std::string describe(const tarEntry& e) {
  return e.Name + " " + (e.Type ? std::string(1, e.Type) : std::string("NUL")) + " " + std::to_string(e.Size);
}

Listing listPack(std::span<const uint8_t> pack, std::size_t piece = 1000) {
  TextReader src(std::string(asText(pack)), piece);
  gzipReader unzip(src);
  tarReader tar(unzip);
  Listing out;
  for (;;) {
    auto e = tar.next();
    if (!e) {
      out.err = e.error();
      return out;
    }
    if (!*e) {
      // The end stays the end.
      auto again = tar.next();
      EXPECT_TRUE(again && !*again);
      return out;
    }
    out.entries.push_back(describe(**e));
    std::string content;
    uint8_t buf[7000];
    for (;;) {
      auto n = tar.data().read(buf);
      if (!n) {
        out.err = n.error();
        return out;
      }
      if (*n == 0) break;
      content.append(reinterpret_cast<const char*>(buf), *n);
    }
    out.contents.push_back(std::move(content));
  }
}
Listing listTar(std::string_view tar) { return listPack(gz(tar)); }

TEST(PackReader, ReadsBackWhatTheWriterWrote) {
  std::string longName(300, 'q');
  std::vector<Entry> entries = {contentEntry("alpha"),
                                contentEntry(""),
                                contentEntry(std::string(512, 'k')),
                                contentEntry(blob(1 << 20, 'r')),
                                Entry{longName, "long"},
                                Entry{"folder", "", '5'}};
  Bytes pack = writePack(entries);
  // Reads of one byte, of odd sizes and of whole buffers at a time.
  for (std::size_t piece : {std::size_t(1), std::size_t(777), std::size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    Listing l = listPack(pack, piece);
    ASSERT_THAT(l.err, IsOk());
    ASSERT_EQ(l.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      tarEntry want{entries[i].name, entries[i].type, static_cast<int64_t>(entries[i].content.size())};
      EXPECT_EQ(l.entries[i], describe(want));
      EXPECT_EQ(l.contents[i], entries[i].content) << entries[i].name;
    }
  }
}

TEST(PackReader, SkipsWhatWasLeftUnreadOfAnEntry) {
  Bytes pack = writePack({contentEntry(blob(100000, 'a')), contentEntry("second"), contentEntry(blob(3000, 'c'))});
  TextReader src(std::string(asText(pack)), 333);
  gzipReader unzip(src);
  tarReader tar(unzip);
  auto first = tar.next();
  ASSERT_TRUE(first && *first);
  uint8_t some[10];
  ASSERT_EQ(tar.data().read(some).value_or(0), 10u);
  auto second = tar.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Name, sha256Text("second"));
  // The data is exactly the entry's bytes, then the end, whatever the buffer.
  uint8_t big[4096];
  auto n = tar.data().read(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), *n), "second");
  EXPECT_EQ(tar.data().read(big).value_or(99), 0u);
  auto third = tar.next();  // nothing of the third entry's data was read
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->Size, 3000);
  auto end = tar.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Entries a pack must not hold are returned as written, for the caller to refuse; what
// the reader cannot read with certainty fails it, after the entries before it.
TEST(PackReader, HostileAndUnusualArchives) {
  const std::string ok = file("ok", "fine");
  struct Case {
    const char* what;
    std::string tar;
    std::vector<std::string> entries;
    bool fails;
  };
  const Case cases[] = {
      {"symbolic link", tarEntryBytes(Header{"link", '2'}, "") + kEnd, {"link 2 0"}, false},
      {"hard link", tarEntryBytes(Header{"hard", '1'}, "") + kEnd, {"hard 1 0"}, false},
      {"folder", tarEntryBytes(Header{"dir/", '5'}, "") + kEnd, {"dir/ 5 0"}, false},
      {"old regular type", tarEntryBytes(Header{"old", '\0'}, "abc") + kEnd, {"old NUL 3"}, false},
      {"name climbing out", file("../x", "up") + kEnd, {"../x 0 2"}, false},
      {"POSIX prefix", tarEntryBytes(Header{.name = "c", .prefix = "a/b"}, "") + kEnd, {"a/b/c 0 0"}, false},
      {"GNU header keeps no prefix",
       tarEntryBytes(Header{.name = "g", .prefix = "junk", .magic = std::string("ustar  \0", 8)}, "z") + kEnd,
       {"g 0 1"},
       false},
      {"GNU long name",
       longName(std::string(200, 'L')) + file("short", "x") + kEnd,
       {std::string(200, 'L') + " 0 1"},
       false},
      {"PAX path and size",
       paxHeader("14 path=named\n10 size=3\n30 mtime=1797513280.644096096\n") +
           tarEntryBytes(Header{.name = "ignored", .sizeField = std::string("00000000000")}, "abc") + kEnd,
       {"named 0 3"},
       false},
      {"base-256 size", tarEntryBytes(Header{.name = "b", .sizeField = base256(4)}, "four") + kEnd, {"b 0 4"}, false},
      {"empty archive", kEnd, {}, false},
      {"data after the end is not read", ok + kEnd + "garbage that is no header", {"ok 0 4"}, false},

      {"truncated header", ok + headerBlock(Header{"cut"}).substr(0, 300), {"ok 0 4"}, true},
      {"bad checksum", ok + tarEntryBytes(Header{.name = "sum", .checksumError = 1}, "") + kEnd, {"ok 0 4"}, true},
      {"size runs past the end",
       ok + headerBlock(Header{.name = "long", .size = 10000}) + std::string(512, 'd'),
       {"ok 0 4", "long 0 10000"},
       true},
      {"ten gigabytes announced",
       headerBlock(Header{.name = "huge", .sizeField = "120000000000"}) + std::string(4096, 'd'),
       {"huge 0 10737418240"},
       true},
      {"padding cut short", headerBlock(Header{"pad", '0', 3}) + "abc", {"pad 0 3"}, true},
      {"no end blocks", ok, {"ok 0 4"}, true},
      {"one end block then the end", ok + std::string(512, '\0'), {"ok 0 4"}, true},
      {"one end block then a header", ok + std::string(512, '\0') + ok + kEnd, {"ok 0 4"}, true},
      {"no ustar magic", tarEntryBytes(Header{.name = "v7", .magic = ""}, "") + kEnd, {}, true},
      {"sparse file", tarEntryBytes(Header{"sparse", 'S'}, "") + kEnd, {}, true},
      {"volume label", tarEntryBytes(Header{"label", 'V'}, "") + kEnd, {}, true},
      {"global PAX header", tarEntryBytes(Header{"g", 'g'}, "19 comment=release\n") + ok + kEnd, {}, true},
      {"unknown PAX key", paxHeader("26 GNU.sparse.size=100000\n") + ok + kEnd, {}, true},
      {"PAX length wrong", paxHeader("15 path=named\n") + ok + kEnd, {}, true},
      {"PAX record without newline", paxHeader("14 path=namedX") + ok + kEnd, {}, true},
      {"PAX path given twice", paxHeader("10 path=a\n10 path=b\n") + ok + kEnd, {}, true},
      {"PAX size not a number", paxHeader("12 size=-12\n") + ok + kEnd, {}, true},
      {"PAX header without entry", paxHeader("10 path=a\n") + kEnd, {}, true},
      {"two PAX headers", paxHeader("10 path=a\n") + paxHeader("10 path=b\n") + ok + kEnd, {}, true},
      {"long name and PAX path", longName("a") + paxHeader("10 path=b\n") + ok + kEnd, {}, true},
      {"long name with junk after its NUL",
       tarEntryBytes(Header{"././@LongLink", 'L'}, std::string("a\0b", 3)) + ok + kEnd,
       {},
       true},
      // A reader that allocated by these size fields would ask for a terabyte.
      {"huge PAX header",
       headerBlock(Header{.name = "PaxHeaders/x", .type = 'x', .sizeField = base256(1ll << 40)}) + kEnd,
       {},
       true},
      {"huge long name",
       headerBlock(Header{.name = "././@LongLink", .type = 'L', .sizeField = base256(1ll << 40)}) + kEnd,
       {},
       true},
      {"negative base-256 size",
       tarEntryBytes(Header{.name = "n", .sizeField = std::string(12, '\xff')}, "") + kEnd,
       {},
       true},
      {"size with a bad digit",
       tarEntryBytes(Header{.name = "d", .sizeField = std::string("0000000008\0", 12)}, "") + kEnd,
       {},
       true},
      {"entry without a name", tarEntryBytes(Header{""}, "x") + kEnd, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing l = listTar(c.tar);
    EXPECT_EQ(l.entries, c.entries);
    EXPECT_EQ(bool(l.err), c.fails) << l.err.text();
  }
}

TEST(PackReader, GzipDefects) {
  Bytes pack = writePack({contentEntry("payload")});
  Bytes truncated(pack.begin(), pack.end() - 3);
  Bytes badCRC = pack;
  badCRC[badCRC.size() - 6] ^= 1;
  std::string rawTar = file("raw", "tar") + kEnd;
  Bytes notGzip(rawTar.begin(), rawTar.end());
  Bytes zlibStream(64);
  uLongf zlibLen = zlibStream.size();
  ASSERT_EQ(compress(zlibStream.data(), &zlibLen, reinterpret_cast<const Bytef*>("x"), 1), Z_OK);
  zlibStream.resize(zlibLen);
  Bytes damaged = pack;
  damaged[20] ^= 0x55;
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {{"empty input", {}},     {"trailer cut off", truncated}, {"wrong CRC", badCRC},
                        {"a bare tar", notGzip}, {"a zlib stream", zlibStream},  {"damaged deflate data", damaged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingText src(c.input);
    gzipReader unzip(src);
    uint8_t buf[4096];
    Result<std::size_t> n = std::size_t(0);
    do n = unzip.read(buf);
    while (n && *n > 0);
    EXPECT_FALSE(n);
    // The failure stays.
    EXPECT_FALSE(unzip.read(buf));
  }
}

TEST(PackReader, OnlyTheFirstGzipMemberIsRead) {
  Bytes first = writePack({contentEntry("one")});
  Bytes second = writePack({contentEntry("two")});
  for (const Bytes& tail : {second, Bytes(asBytes("trailing garbage").begin(), asBytes("trailing garbage").end())}) {
    Listing l = listPack(concat(first, tail));
    EXPECT_THAT(l.err, IsOk());
    EXPECT_EQ(l.contents, std::vector<std::string>{"one"});
  }
  // Read on its own, the gzip stream ends with its first member too.
  CountingText src(concat(first, second));
  gzipReader unzip(src);
  std::string all;
  uint8_t buf[512];
  for (;;) {
    auto n = unzip.read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(all.size(), 512u * 4);  // one header, one data block, two end blocks
}

// Counts what the tar reader takes from the decompressed stream.
class Tally final : public Reader {
 public:
  explicit Tally(Reader& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<uint8_t> buf) override {
    auto n = inner_.read(buf);
    if (n) taken += *n;
    return n;
  }
  std::size_t taken = 0;

 private:
  Reader& inner_;
};

// Small streams that inflate to a great deal: the reader inflates only what its caller
// asks for, so neither memory nor work follows the inflated size. A stream of zeros ends
// the archive at its second block; an entry that claims all of it is read as far as the
// caller reads.
TEST(PackReader, GzipBombsInflateOnlyWhatIsRead) {
  const std::size_t bombSize = 32 << 20;
  struct Case {
    const char* what;
    std::string header;
    std::size_t readOfData;
    std::size_t expectTaken;
  };
  const Case cases[] = {
      {"zeros only", "", 0, 1024},
      {"one entry claiming the zeros", headerBlock(Header{.name = "bomb", .size = int64_t(bombSize)}), 4096,
       512 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingText src(gz(c.header + std::string(bombSize, '\0'), 9));
    gzipReader unzip(src);
    Tally tally(unzip);
    tarReader tar(tally);
    auto e = tar.next();
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->has_value(), !c.header.empty());
    if (c.readOfData) {
      std::vector<uint8_t> buf(c.readOfData);
      ASSERT_EQ(readFull(tar.data(), buf).value_or(0), c.readOfData);
    }
    EXPECT_EQ(tally.taken, c.expectTaken);
  }
}

// Archives of the real tar in its three forms (a long name as a GNU long-name header, a
// PAX record, or split into the ustar prefix), gzip-compressed by the gzip program, which
// writes the file's name into the gzip header.
TEST(PackReader, ReadsArchivesOfTheRealTar) {
  SKIP_WITHOUT_TAR();
  TempDir dir;
  std::string deep = "d/" + std::string(90, 'x');
  std::string longFile = deep + "/" + std::string(60, 'y');
  fs::create_directories(dir / deep);
  dir.write(longFile, "long named\n");
  dir.write("d/plain", blob(5000, 'p'));
  fs::create_symlink("plain", dir / "d/sym");
  fs::create_hard_link(dir / "d/plain", dir / "d/hard");
  const std::vector<std::string> want = {"d/ 5 0",         deep + "/ 5 0", longFile + " 0 11",
                                         "d/plain 0 5000", "d/sym 2 0",    "d/hard 1 0"};
  const std::string files = "d/ " + deep + "/ " + longFile + " d/plain d/sym d/hard";
  for (const char* format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    Shell made = shell(dir.path(), std::string("rm -f a.tar.gz && tar --format=") + format +
                                       " --no-recursion -cf a.tar " + files + " 2>&1 && gzip a.tar 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    Listing l = listPack(asBytes(readFile(dir / "a.tar.gz")));
    EXPECT_THAT(l.err, IsOk());
    EXPECT_EQ(l.entries, want);
    ASSERT_EQ(l.contents.size(), want.size());
    EXPECT_EQ(l.contents[2], "long named\n");
    EXPECT_EQ(l.contents[3], blob(5000, 'p'));
  }
}

// A size beyond the octal field, as tar writes it in both forms: the reader takes it as
// a size and fails only where the (cut) archive ends inside the data.
TEST(PackReader, LargeSizesOfTheRealTar) {
  SKIP_WITHOUT_TAR();
  TempDir dir;
  const int64_t size = 10737418240;  // a sparse file: nothing is written to the disk
  std::ofstream(dir / "big").close();
  fs::resize_file(dir / "big", static_cast<uintmax_t>(size));
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    Shell made = shell(dir.path(), std::string("tar --format=") + format +
                                       " -cf - big 2>/dev/null | head -c 8192 | gzip > big.tar.gz");
    ASSERT_EQ(made.status, 0);
    Listing l = listPack(asBytes(readFile(dir / "big.tar.gz")));
    EXPECT_EQ(l.entries, std::vector<std::string>{"big 0 10737418240"});
    EXPECT_TRUE(l.err);
  }
}

}  // namespace
}  // namespace alpha::alphaplan
