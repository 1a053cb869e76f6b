#include "support/test_origin.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/origin_server.h"
#endif

namespace alpha::testing {

namespace fs = std::filesystem;

TestOrigin::TestOrigin() {
#ifndef _WIN32
  served_ = std::make_unique<TempDir>();
  root_ = served_->path();
  server_ = std::make_shared<OriginServer>(OriginServer::Options{.Root = root_});
  origin_ = server_->origin();
  ca_ = server_->caFile();
#else
  const char* env = std::getenv("ALPHA_TEST_ORIGIN_DIR");
  if (env == nullptr || *env == 0) {
    reason_ = "no test origin fixture for this test program (ALPHA_ORIGIN_TESTS)";
    return;
  }
  // The fixture names a host path; Wine shows the host's root as drive Z:.
  const fs::path dir = fs::path("Z:" + std::string(env)).make_preferred();
  std::ifstream state(dir / "state.txt");
  std::string line, port;
  while (std::getline(state, line)) {
    if (line.rfind("port=", 0) == 0) port = line.substr(5);
  }
  if (port.empty()) {
    reason_ = "the test origin in " + dir.string() + " is not running";
    return;
  }
  root_ = dir / "root";
  ca_ = dir / "ca.pem";
  // Reached by name, as the other Windows tests reach it.
  origin_ = "https://localhost:" + port;
#endif
}

TestOrigin::~TestOrigin() = default;

std::string TestOrigin::url(std::string_view path) const { return origin_ + std::string(path); }

fs::path TestOrigin::local(std::string_view path) const {
  fs::path p = root_;
  for (size_t from = 0; from < path.size();) {
    size_t cut = path.find('/', from);
    if (cut == std::string_view::npos) cut = path.size();
    if (cut > from) p /= fs::path(std::u8string(path.begin() + from, path.begin() + cut));
    from = cut + 1;
  }
  return p;
}

fs::path TestOrigin::folder(std::string_view name) const {
  fs::path p = local(name);
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

void TestOrigin::write(std::string_view path, std::string_view content) const {
  const fs::path p = local(path);
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

void TestOrigin::remove(std::string_view path) const {
  std::error_code ec;
  fs::remove(local(path), ec);
}

UpdateHTTPOptions TestOrigin::httpOptions() const {
  UpdateHTTPOptions options;
  options.ExtraCAFile = ca_.string();
  return options;
}

}  // namespace alpha::testing
