// Reading the packs of a fresh install: a gzip stream (its first member only) that holds a
// tar archive. Both readers stream, so memory does not grow with a pack's size, and both
// are strict: what they do not understand is an error, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace alpha::alphaplan {

// The decompressed bytes of the first gzip member of src. Reading ends with the end of
// that member; what follows it in src is never read. A damaged stream, a bad trailer or
// a source that ends early fails the read.
class gzipReader final : public Reader {
 public:
  explicit gzipReader(Reader& src);
  ~gzipReader() override;
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  Result<std::size_t> read(std::span<uint8_t> buf) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One entry of a tar archive as its headers describe it, extended headers applied.
struct tarEntry {
  std::string Name;
  // The ustar type flag: '0' (or '\0') for a regular file, '5' a folder, '2' a symbolic
  // link, '1' a hard link, and so on. Extended-header records are never returned.
  char Type = '0';
  int64_t Size = 0;

  bool regular() const { return Type == '0' || Type == '\0'; }
};

// The entries of a tar archive read from src (ustar, with the GNU long-name and PAX
// forms a common tar writes for long names and large sizes).
class tarReader {
 public:
  explicit tarReader(Reader& src);
  ~tarReader();
  tarReader(const tarReader&) = delete;
  tarReader& operator=(const tarReader&) = delete;

  // The next entry, none at the end of the archive. What was left unread of the
  // previous entry's data is skipped first. Any header it does not understand, a bad
  // checksum or an archive that ends inside an entry fails.
  Result<std::optional<tarEntry>> next();
  // The data of the entry that next() returned: exactly its Size bytes, then the end.
  Reader& data();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace alpha::alphaplan
