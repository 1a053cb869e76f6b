#include "launcher/game_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/logger.h"
#include "base/utf8.h"
#include "launcher/config.h"

namespace alpha {

namespace fs = std::filesystem;

namespace {

// Unicode White_Space, the set the file's own tools trim.
bool isSpaceRune(uint32_t r) {
  if (r <= 0xff) return r == ' ' || (r >= 0x09 && r <= 0x0d) || r == 0x85 || r == 0xa0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f ||
         r == 0x205f || r == 0x3000;
}

// Leading and trailing white space removed. Bytes that are not valid UTF-8 are never
// white space.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r;
    size_t n = utf8Decode(s.substr(start), &r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    uint32_t r;
    size_t n = utf8Decode(s.substr(i), &r);
    bool space = n != 0 && isSpaceRune(r);
    i += n == 0 ? 1 : n;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// Only ASCII letters matter: every name compared here ("url", "url1", "url2") is ASCII
// and no other character lower-cases to one of its letters.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(detail::nativePath(path), ec);
}

}  // namespace

fs::path detail::nativePath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

Result<std::string> detail::readWholeFile(const std::string& path) {
#ifdef _WIN32
  std::FILE* f = _wfopen(nativePath(path).c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) return fail(errnoError(errno, "open " + path));
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  int err = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (err != 0) return fail(errnoError(err, "read " + path));
  return data;
}

namespace {

// Creates path (failing when anything of that name exists), owner read and write only,
// and writes data to disk before closing it. A file this call created is removed again
// when writing fails, so a half-written backup never passes for the original.
Error writeNewFile(const std::string& path, std::string_view data) {
#ifdef _WIN32
  int fd = _wopen(detail::nativePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
  if (fd < 0) return errnoError(errno, "open " + path);
  Error err;
  size_t done = 0;
  while (done < data.size() && !err) {
    size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
#ifdef _WIN32
    int n = _write(fd, data.data() + done, static_cast<unsigned>(chunk));
#else
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) {
      err = errnoError(n < 0 ? errno : EIO, "write " + path);
    } else {
      done += static_cast<size_t>(n);
    }
  }
#ifdef _WIN32
  if (!err && _commit(fd) != 0) err = errnoError(errno, "sync " + path);
  if (_close(fd) != 0 && !err) err = errnoError(errno, "close " + path);
#else
  if (!err && ::fsync(fd) != 0) err = errnoError(errno, "sync " + path);
  if (::close(fd) != 0 && !err) err = errnoError(errno, "close " + path);
#endif
  if (err) removeQuietly(path);
  return err;
}

}  // namespace

Result<std::string> patchINI(std::string_view data, std::string_view ip) {
  if (!ipv4(ip)) return fail(Error::make("IPv4 invalida"));
  const std::string url1 = "http://" + std::string(ip) + "/lls/orvel/real/";
  const std::string url2 = "http://" + std::string(ip) + "/game09/lls/orvel/real/";

  std::string out;
  out.reserve(data.size() + 64);
  std::string section;
  bool hasSection = false;
  int count1 = 0;
  int count2 = 0;
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    std::string_view t = trimSpace(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = lowerASCII(t.substr(1, t.size() - 2));
      hasSection = true;
      out += line;
    } else if (size_t eq = line.find('='); eq != std::string_view::npos && hasSection && section == "url") {
      std::string key = lowerASCII(trimSpace(line.substr(0, eq)));
      const std::string* value = key == "url1" ? &url1 : key == "url2" ? &url2 : nullptr;
      if (value == nullptr) {
        out += line;
      } else {
        (key == "url1" ? count1 : count2)++;
        out += line.substr(0, eq);
        out += '=';
        out += *value;
        if (line.ends_with("\r\n")) {
          out += "\r\n";
        } else if (line.ends_with('\n')) {
          out += '\n';
        }
      }
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    pos = end;
  }
  if (count1 != 1 || count2 != 1) return fail(Error::make("config.ini requiere una sola URL1 y URL2 en [url]"));
  return out;
}

Error ensureINI(const std::string& path, std::string_view ip) {
  auto data = detail::readWholeFile(path);
  if (!data) return data.error();
  auto patched = patchINI(*data, ip);
  if (!patched) return patched.error();

  // The backup keeps the file as it was before the launcher first touched it; once it
  // exists it is never rewritten.
  const std::string backup = path + ".orig";
  std::error_code ec;
  fs::file_status st = fs::symlink_status(detail::nativePath(backup), ec);
  if (st.type() == fs::file_type::not_found) {
    if (Error err = writeNewFile(backup, *data)) return err;
  } else if (ec) {
    return errorf("stat %s: %s", backup, ec.message());
  }

  if (*patched == *data) {
    logger().logf("Orvel config.ini ya coincide; .orig conservado");
    return nullptr;
  }

  // A temporary file left by a crash makes this fail until someone removes it; the
  // companion file itself is intact in that case.
  const std::string tmp = path + ".launcher-tmp";
  if (Error err = writeNewFile(tmp, *patched)) return err;
  if (Error err = detail::replaceFileDurably(tmp, path)) {
    removeQuietly(tmp);
    return err;
  }
  logger().logf("Orvel URL1/URL2 actualizadas; original conservado");
  return nullptr;
}

#ifndef _WIN32
Error detail::replaceFileDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno, "rename " + from + " " + to);
  std::string dir = detail::nativePath(to).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return errnoError(err, "sync " + dir);
  return nullptr;
}
#endif

}  // namespace alpha
