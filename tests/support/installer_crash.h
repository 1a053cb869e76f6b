// The write the crash tests interrupt: Installer::write replacing (or creating) one state
// file of an installation folder, stopped at each of its mutating file operations in
// turn. Whatever the stop, the file must hold exactly its old bytes or its new ones, and
// the next successful write must leave no temporary behind.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alphaplan/installer.h"
#include "base/bytes.h"
#include "platform/env.h"

namespace alpha::testing {

struct CrashTarget {
  const char* name;
  // Relative to the installation folder.
  const char* path;
  // The content before the write; null when the file does not exist yet.
  const char* before;
};

inline constexpr CrashTarget kCrashTargets[] = {
    {"replaces", ".update/state.json", R"({"release":"old","padding":"longer than the new content"})"},
    {"creates", ".update/fresh.json", nullptr},
};

// Of a length of its own, so that no mix of the two can pass for either.
inline constexpr std::string_view kCrashAfter = R"({"release":"new"})";

inline Result<alphaplan::InstallerPtr> openCrashInstaller(platform::Env& env, const std::string& dir) {
  static const Bytes key(32, 0x42);
  return alphaplan::OpenSlotInstaller(env, dir, key, {}, [](std::string_view) { return true; });
}

// Makes dir an installation folder holding target's content before the write.
inline void prepareCrash(platform::Env& env, const std::string& dir, const CrashTarget& target) {
  auto inst = openCrashInstaller(env, dir);
  ASSERT_TRUE(inst) << inst.error().text();
  if (target.before != nullptr) {
    Error err = (*inst)->write(target.path, asBytes(target.before));
    ASSERT_FALSE(err) << err.text();
  }
  Error closed = (*inst)->Close();
  ASSERT_FALSE(closed) << closed.text();
}

// The file's content, read without the Installer; nullopt when it does not exist.
inline std::optional<std::string> crashContent(platform::Env& env, const std::string& dir, const char* path) {
  auto f = env.openRead(dir + "/" + path);
  if (!f) {
    EXPECT_TRUE(isNotExist(f.error())) << f.error().text();
    return std::nullopt;
  }
  std::string out;
  uint8_t buf[256];
  while (true) {
    auto n = (*f)->read(buf);
    if (!n) return "<" + n.error().text() + ">";
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The file holds exactly its old or its new content; then a write on a fresh Installer
// succeeds and leaves nothing but the file in its folder.
inline void expectOldOrNewThenClean(platform::Env& env, const std::string& dir, const CrashTarget& target) {
  auto got = crashContent(env, dir, target.path);
  const auto before = target.before ? std::optional<std::string>(target.before) : std::nullopt;
  const bool whole = got == before || got == std::string(kCrashAfter);
  EXPECT_TRUE(whole) << "the file holds " << (got ? "\"" + *got + "\"" : "nothing");

  auto inst = openCrashInstaller(env, dir);
  ASSERT_TRUE(inst) << inst.error().text();
  Error err = (*inst)->write(target.path, asBytes(kCrashAfter));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(crashContent(env, dir, target.path), std::string(kCrashAfter));
  const std::string name = std::string(target.path).substr(std::string_view(".update/").size());
  auto left = (*inst)->Root->list(".update");
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, std::vector<std::string>{name}) << "a temporary was left";
  Error closed = (*inst)->Close();
  EXPECT_FALSE(closed) << closed.text();
}

}  // namespace alpha::testing
