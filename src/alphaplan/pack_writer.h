// Writing the packs an origin offers for a fresh install: a tar archive of entries named
// by the SHA-256 of their content, compressed as one gzip member. The same entries in the
// same order always give the same bytes (no times, owners or names from the machine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace alpha::alphaplan {

class packWriter {
 public:
  // Every compressed byte goes to sink, in order.
  explicit packWriter(std::function<Error(std::span<const uint8_t>)> sink);
  ~packWriter();
  packWriter(const packWriter&) = delete;
  packWriter& operator=(const packWriter&) = delete;

  // Adds a regular-file entry called name holding exactly size bytes read from content;
  // a content that is shorter or longer fails.
  // The name is written as given (a long one in a PAX "path" record, a size beyond the
  // ustar field in a PAX "size" record); choosing it is the caller's.
  Error add(std::string_view name, int64_t size, Reader& content);
  // The same with another ustar type flag ('5' a folder, '2' a symbolic link with an
  // empty target, ...), for archives that hold what a pack must not.
  Error add(std::string_view name, char type, int64_t size, Reader& content);
  // Ends the archive (two zero blocks) and the gzip member. Nothing may be added after it.
  // After any failure the stream is broken: every later call returns that failure.
  Error finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace alpha::alphaplan
