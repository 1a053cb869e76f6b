#include "alphaplan/pack_writer.h"

namespace alpha::alphaplan {

struct packWriter::State {
  std::function<Error(std::span<const uint8_t>)> sink;
};

packWriter::packWriter(std::function<Error(std::span<const uint8_t>)> sink)
    : state_(std::make_unique<State>(State{std::move(sink)})) {}
packWriter::~packWriter() = default;
Error packWriter::add(std::string_view, int64_t, Reader&) { return Error::make("pack: not built yet"); }
Error packWriter::finish() { return Error::make("pack: not built yet"); }

}  // namespace alpha::alphaplan
