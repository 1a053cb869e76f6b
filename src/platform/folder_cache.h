#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace alpha::platform {

// The folders a Root keeps resolved while its callers keep folders (Root::keepFolders),
// by their names below the Root (keyOf). H owns one open folder; a folder let go here
// closes when the last operation still using it is done. Safe on several threads.
template <class H>
class FolderCache {
 public:
  using Shared = std::shared_ptr<const H>;

  // A pass works through its paths in order, so a few folders serve it, and a process
  // may have only so many descriptors open (1024 on a usual Linux).
  static constexpr std::size_t kLimit = 64;

  void keep(bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      ++keeping_;
    } else if (keeping_ > 0 && --keeping_ == 0) {
      folders_.clear();
    }
  }

  bool keeping() const { return keeping_.load(std::memory_order_acquire) > 0; }

  // The key of the folder made of names: joined with '/', so that the folders below one
  // share its key and a '/' as their prefix.
  template <class Names>
  static std::string keyOf(const Names& names) {
    std::string key;
    for (std::string_view n : names) {
      if (!key.empty()) key += '/';
      key += n;
    }
    return key;
  }

  // The folder kept at key, or null.
  Shared find(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = folders_.find(key);
    if (it == folders_.end()) return nullptr;
    it->second.used = ++uses_;
    return it->second.folder;
  }

  // folder, just resolved at key, shared with the cache while folders are still kept;
  // the least recently used one makes room.
  Shared add(std::string key, H folder) {
    auto shared = std::make_shared<const H>(std::move(folder));
    std::lock_guard lock(mu_);
    if (keeping_ == 0) return shared;
    if (folders_.size() >= kLimit && !folders_.contains(key)) {
      folders_.erase(std::min_element(folders_.begin(), folders_.end(),
                                      [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    }
    folders_.insert_or_assign(std::move(key), Entry{shared, ++uses_});
    return shared;
  }

  // names was renamed or removed: it and every folder below it are resolved again.
  template <class Names>
  void forget(const Names& names) {
    if (!keeping()) return;
    std::string key = keyOf(names);
    std::lock_guard lock(mu_);
    if (folders_.empty()) return;
    folders_.erase(key);
    key += '/';
    auto first = folders_.lower_bound(key);
    key.back() = '/' + 1;
    folders_.erase(first, folders_.lower_bound(key));
  }

 private:
  struct Entry {
    Shared folder;
    uint64_t used;
  };
  std::mutex mu_;
  // Changed under mu_; read without it by every operation of the Root.
  std::atomic<int> keeping_{0};
  std::map<std::string, Entry, std::less<>> folders_;
  uint64_t uses_ = 0;
};

}  // namespace alpha::platform
