#include "launcher/game_config.h"

#include <cstdint>
#include <span>

#include "base/format.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "launcher/config.h"

namespace alpha {

namespace {

}  // namespace

Result<std::string> readWholeFile(platform::Env& env, const std::string& path) {
  auto file = env.openRead(path);
  if (!file) return fail(file.error());
  std::string data;
  uint8_t buf[16384];
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  platform::closeReader(**file);
  return data;
}

namespace {

// Creates path (failing when anything of that name exists), owner read and write only,
// and writes data to disk before closing it. A file this call created is removed again
// when writing fails, so a half-written backup never passes for the original.
Error writeNewFile(platform::Env& env, const std::string& path, std::string_view data) {
  auto file = env.createExclusive(path, 0600);
  if (!file) return file.error();
  Error err = (*file)->write(data);
  if (!err) err = (*file)->sync();
  if (Error closed = (*file)->close(); closed && !err) err = closed;
  // The removal only tidies up; the write's own failure is the one to report.
  if (err) ignoreError(env.remove(path));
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
    // Only ASCII letters matter: every name compared here ("url", "url1", "url2") is ASCII
    // and no other character lower-cases to one of its letters.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = asciiLowerText(t.substr(1, t.size() - 2));
      hasSection = true;
      out += line;
    } else if (size_t eq = line.find('='); eq != std::string_view::npos && hasSection && section == "url") {
      std::string key = asciiLowerText(trimSpace(line.substr(0, eq)));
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

Error ensureINI(platform::Env& env, const std::string& path, std::string_view ip) {
  auto data = readWholeFile(env, path);
  if (!data) return data.error();
  auto patched = patchINI(*data, ip);
  if (!patched) return patched.error();

  // The backup keeps the file as it was before the launcher first touched it; once it
  // exists it is never rewritten.
  const std::string backup = path + ".orig";
  if (auto st = env.lstat(backup); !st) {
    if (!isNotExist(st.error())) return st.error();
    if (Error err = writeNewFile(env, backup, *data)) return err;
  }

  if (*patched == *data) {
    logger().logf("Orvel config.ini ya coincide; .orig conservado");
    return nullptr;
  }

  // A temporary file left by a crash makes this fail until someone removes it; the
  // companion file itself is intact in that case.
  const std::string tmp = path + ".launcher-tmp";
  if (Error err = writeNewFile(env, tmp, *patched)) return err;
  if (Error err = env.durableReplace(tmp, path)) {
    // The move's failure is the one to report; the leftover only blocks the next try.
    ignoreError(env.remove(tmp));
    return err;
  }
  logger().logf("Orvel URL1/URL2 actualizadas; original conservado");
  return nullptr;
}

}  // namespace alpha
