#include "alphaplan/pack_reader.h"

namespace alpha::alphaplan {

struct gzipReader::State {
  Reader* src;
};

gzipReader::gzipReader(Reader& src) : state_(std::make_unique<State>(State{&src})) {}
gzipReader::~gzipReader() = default;
Result<std::size_t> gzipReader::read(std::span<uint8_t>) { return fail(Error::make("gzip: not built yet")); }

struct tarReader::State {
  Reader* src;
};

tarReader::tarReader(Reader& src) : state_(std::make_unique<State>(State{&src})) {}
tarReader::~tarReader() = default;
Result<std::optional<tarEntry>> tarReader::next() { return fail(Error::make("tar: not built yet")); }
Reader& tarReader::data() { return *state_->src; }

}  // namespace alpha::alphaplan
