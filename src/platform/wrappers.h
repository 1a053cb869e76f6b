// Forwarding bases for the file interfaces, as EnvWrapper is for Env: every call goes
// to the wrapped object, so a double derives from one of them and overrides only the
// calls it watches or disturbs. A wrapper owns what it wraps.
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

namespace alpha::platform {

class FileWrapper : public File {
 public:
  explicit FileWrapper(FilePtr target) : target_(std::move(target)) {}

  File& target() const { return *target_; }

  const std::string& name() const override { return target_->name(); }
  Result<size_t> read(std::span<uint8_t> buf) override { return target_->read(buf); }
  using File::write;
  Error write(std::span<const uint8_t> data) override { return target_->write(data); }
  Error sync() override { return target_->sync(); }
  Result<FileInfo> info() override { return target_->info(); }
  Result<FilePtr> lease() override { return target_->lease(); }
  // holdsLease and openedInfo are not forwarded: a double that watches lease() or
  // changes what info() says must see every lease taken and every status read.
  Error lockExclusive() override { return target_->lockExclusive(); }
  Error close() override { return target_->close(); }

 private:
  FilePtr target_;
};

class RootWrapper : public Root {
 public:
  explicit RootWrapper(RootPtr target) : owned_(std::move(target)), target_(owned_.get()) {}
  // Forwards to a Root that its owner keeps and closes: close() here closes nothing.
  explicit RootWrapper(Root& borrowed) : target_(&borrowed) {}

  Root& target() const { return *target_; }

  const std::string& path() const override { return target_->path(); }
  Result<FileInfo> lstat(std::string_view rel) override { return target_->lstat(rel); }
  Result<FilePtr> openRead(std::string_view rel) override { return target_->openRead(rel); }
  Result<FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    return target_->createExclusive(rel, mode);
  }
  Result<FilePtr> openAppend(std::string_view rel, uint32_t mode) override { return target_->openAppend(rel, mode); }
  using Root::rename;
  Error rename(std::string_view from, std::string_view to, AtTarget atTarget) override {
    return target_->rename(from, to, atTarget);
  }
  Error remove(std::string_view rel) override { return target_->remove(rel); }
  Error syncFolder(std::string_view rel) override { return target_->syncFolder(rel); }
  Error mkdirAll(std::string_view rel, uint32_t mode) override { return target_->mkdirAll(rel, mode); }
  Result<std::vector<std::string>> list(std::string_view rel) override { return target_->list(rel); }
  Result<FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    return target_->scanFiles(ctx, rel, limit);
  }
  void keepFolders(bool keep) override { target_->keepFolders(keep); }
  Error close() override { return owned_ ? owned_->close() : Error(); }

 private:
  RootPtr owned_;
  Root* target_;
};

}  // namespace alpha::platform
