// Forwarding bases for test doubles of the file platform: every call goes to the
// wrapped object, so a double overrides only the calls it watches or disturbs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"
#include "platform/root.h"

namespace alpha::testing {

// Owns a File or a Root and hands calls straight to it, returning the result unchanged. A double
// derives from one of the two bases, overrides the calls it cares about and reaches the real
// object through the base method or target(). Files and leases come back just as the target made
// them, so a double that wants to watch those as well has to wrap them itself.
class ForwardingFile : public platform::File {
 public:
  explicit ForwardingFile(platform::FilePtr target) : target_(std::move(target)) {}

  const std::string& name() const override { return target_->name(); }
  Result<size_t> read(std::span<uint8_t> buf) override { return target_->read(buf); }
  using platform::File::write;
  Error write(std::span<const uint8_t> data) override { return target_->write(data); }
  Error sync() override { return target_->sync(); }
  Result<platform::FileInfo> info() override { return target_->info(); }
  Result<platform::FilePtr> lease() override { return target_->lease(); }
  // Closes the target but keeps it, so target() still refers to the same object afterwards.
  Error close() override { return target_->close(); }

  // Calls made through this reference bypass the overrides of a derived double. It is valid as
  // long as this object lives.
  platform::File& target() { return *target_; }

 private:
  platform::FilePtr target_;
};

// Forwarding goes one way: what the target calls on itself while it carries out a request does not
// come back through a double's overrides.
class ForwardingRoot : public platform::Root {
 public:
  explicit ForwardingRoot(platform::RootPtr target) : target_(std::move(target)) {}

  const std::string& path() const override { return target_->path(); }
  Result<platform::FileInfo> lstat(std::string_view rel) override { return target_->lstat(rel); }
  Result<platform::FilePtr> openRead(std::string_view rel) override { return target_->openRead(rel); }
  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    return target_->createExclusive(rel, mode);
  }
  Result<platform::FilePtr> openAppend(std::string_view rel, uint32_t mode) override {
    return target_->openAppend(rel, mode);
  }
  Error rename(std::string_view from, std::string_view to) override { return target_->rename(from, to); }
  Error remove(std::string_view rel) override { return target_->remove(rel); }
  Error syncFolder(std::string_view rel) override { return target_->syncFolder(rel); }
  Error mkdirAll(std::string_view rel, uint32_t mode) override { return target_->mkdirAll(rel, mode); }
  Result<std::vector<std::string>> list(std::string_view rel) override { return target_->list(rel); }
  Result<platform::FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    return target_->scanFiles(ctx, rel, limit);
  }
  Error close() override { return target_->close(); }

  platform::Root& target() { return *target_; }

 private:
  // Must not be null, since the methods dereference it without a check.
  platform::RootPtr target_;
};

}  // namespace alpha::testing
