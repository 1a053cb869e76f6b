/*
 * Puts one shared Counter in front of each operation that changes the file system. An overridden
 * method of the environment, root or file describes its operation to Counter::next() first and
 * forwards the call to the wrapped object when that returns null. Roots and files hold the counter
 * through a shared_ptr, so all of them draw from one numbering, and they can still count after the
 * FaultEnv itself is gone. A test arms the counter, runs its task, then reads count(), fired() and
 * operations().
 */
#include "support/fault_env.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace alpha::testing {

const Error kInjectedFault = Error::make("injected fault");

// One mutex covers the number, the list and the fault, so operations from several threads get
// distinct numbers and the list stands in the order of those numbers.
class FaultEnv::Counter {
 public:
  // All fields change under one lock, so an operation on another thread falls wholly before or
  // wholly after the restart.
  void arm(uint64_t n, Fault fault) {
    std::lock_guard lock(mu_);
    count_ = 0;
    operations_.clear();
    at_ = n;
    fault_ = fault;
    fired_ = false;
  }

  uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  std::vector<std::string> operations() const {
    std::lock_guard lock(mu_);
    return operations_;
  }

  // Counts one mutating operation; the error to return instead of carrying it out, or
  // null to carry it out. Does not return when the process is to end.
  Error next(std::string_view op) {
    std::lock_guard lock(mu_);
    // Recorded before the decision, so the faulty operation is listed too: with at_ = 3 it is
    // operations_[2].
    operations_.emplace_back(op);
    // Compared for equality, so the fault strikes once: with at_ = 2 the first operation gets
    // null, the second the error, the third null again. The count is at least 1 here, so at_ = 0
    // matches nothing.
    if (++count_ != at_) return nullptr;
    fired_ = true;
    if (fault_ == Fault::Exit) {
#ifdef _WIN32
      // mu_ is still held, so no other thread can get a further operation past the counter while
      // the process ends.
      TerminateProcess(GetCurrentProcess(), kExitStatus);
#endif
      _exit(kExitStatus);
    }
    // The operation goes into the text and the fault is wrapped, so a test can still find
    // kInjectedFault with is().
    return errorf("%s: %w", op, kInjectedFault);
  }

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;                   // guarded by mu_
  uint64_t at_ = 0;                      // guarded by mu_; 0: never
  Fault fault_ = Fault::Error;           // guarded by mu_
  bool fired_ = false;                   // guarded by mu_
  std::vector<std::string> operations_;  // guarded by mu_
};

namespace {

using Counter = FaultEnv::Counter;

class FaultFile final : public platform::FileWrapper {
 public:
  FaultFile(platform::FilePtr target, std::shared_ptr<Counter> counter)
      : FileWrapper(std::move(target)), counter_(std::move(counter)) {}

  using File::write;
  // One call is one operation whatever the size of data. A fault stops it before the first byte,
  // so it does not produce a partly written buffer.
  Error write(std::span<const uint8_t> data) override {
    if (Error err = counter_->next("write " + name())) return err;
    return FileWrapper::write(data);
  }

  Error sync() override {
    if (Error err = counter_->next("sync " + name())) return err;
    return FileWrapper::sync();
  }

 private:
  std::shared_ptr<Counter> counter_;
};

// The opening was already counted by the caller; the wrapper makes later writes and syncs count as
// well. A failed opening passes through unchanged.
Result<platform::FilePtr> counted(Result<platform::FilePtr> file, const std::shared_ptr<Counter>& counter) {
  if (!file) return file;
  return platform::FilePtr(std::make_unique<FaultFile>(std::move(*file), counter));
}

// An empty b leaves no trailing space: "remove" with "a" gives "remove a", "rename" with "a" and
// "b" gives "rename a b".
std::string opText(std::string_view verb, std::string_view a, std::string_view b = {}) {
  std::string op = std::string(verb) + " " + std::string(a);
  if (!b.empty()) op += " " + std::string(b);
  return op;
}

class FaultRoot final : public platform::RootWrapper {
 public:
  FaultRoot(platform::RootPtr target, std::shared_ptr<Counter> counter)
      : RootWrapper(std::move(target)), counter_(std::move(counter)) {}

  // The counter is asked before the file is created, so an injected error leaves no new file
  // behind.
  Result<platform::FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    if (Error err = counter_->next(opText("create", rel))) return fail(err);
    return counted(RootWrapper::createExclusive(rel, mode), counter_);
  }
  Result<platform::FilePtr> openAppend(std::string_view rel, uint32_t mode) override {
    if (Error err = counter_->next(opText("open", rel))) return fail(err);
    return counted(RootWrapper::openAppend(rel, mode), counter_);
  }
  // atTarget is passed on but not recorded, so the list shows both kinds of rename alike.
  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    if (Error err = counter_->next(opText("rename", from, to))) return err;
    return RootWrapper::rename(from, to, atTarget);
  }
  Error remove(std::string_view rel) override {
    if (Error err = counter_->next(opText("remove", rel))) return err;
    return RootWrapper::remove(rel);
  }
  // Uses the same verb as the sync of a file; the path tells the two apart.
  Error syncFolder(std::string_view rel) override {
    if (Error err = counter_->next(opText("sync", rel))) return err;
    return RootWrapper::syncFolder(rel);
  }
  Error mkdirAll(std::string_view rel, uint32_t mode) override {
    if (Error err = counter_->next(opText("mkdir", rel))) return err;
    return RootWrapper::mkdirAll(rel, mode);
  }

 private:
  std::shared_ptr<Counter> counter_;
};

}  // namespace

FaultEnv::FaultEnv(platform::Env& target) : EnvWrapper(target), counter_(std::make_shared<Counter>()) {}

FaultEnv::~FaultEnv() = default;

void FaultEnv::arm(uint64_t n, Fault fault) { counter_->arm(n, fault); }
// No operation has the number 0, so the fault given here is not used.
void FaultEnv::disarm() { counter_->arm(0, Fault::Error); }
uint64_t FaultEnv::count() const { return counter_->count(); }
bool FaultEnv::fired() const { return counter_->fired(); }
std::vector<std::string> FaultEnv::operations() const { return counter_->operations(); }

platform::RootPtr FaultEnv::wrap(platform::RootPtr root) {
  return std::make_unique<FaultRoot>(std::move(root), counter_);
}

// Opening a root is not counted itself; what is changed through the returned root is.
Result<platform::RootPtr> FaultEnv::openRoot(std::string_view dir) {
  auto root = EnvWrapper::openRoot(dir);
  if (!root) return root;
  return wrap(std::move(*root));
}

Result<platform::FilePtr> FaultEnv::createExclusive(std::string_view path, uint32_t mode) {
  if (Error err = counter_->next(opText("create", path))) return fail(err);
  return counted(EnvWrapper::createExclusive(path, mode), counter_);
}

Result<platform::FilePtr> FaultEnv::openAppend(std::string_view path, uint32_t mode) {
  if (Error err = counter_->next(opText("open", path))) return fail(err);
  return counted(EnvWrapper::openAppend(path, mode), counter_);
}

Error FaultEnv::rename(std::string_view from, std::string_view to) {
  if (Error err = counter_->next(opText("rename", from, to))) return err;
  return EnvWrapper::rename(from, to);
}

// Recorded with the same verb as rename and durableReplace, so the list does not say which of the
// three was called.
Error FaultEnv::renameNoReplace(std::string_view from, std::string_view to) {
  if (Error err = counter_->next(opText("rename", from, to))) return err;
  return EnvWrapper::renameNoReplace(from, to);
}

Error FaultEnv::durableReplace(std::string_view from, std::string_view to) {
  if (Error err = counter_->next(opText("rename", from, to))) return err;
  return EnvWrapper::durableReplace(from, to);
}

Error FaultEnv::remove(std::string_view path) {
  if (Error err = counter_->next(opText("remove", path))) return err;
  return EnvWrapper::remove(path);
}

Error FaultEnv::mkdirAll(std::string_view path, uint32_t mode) {
  if (Error err = counter_->next(opText("mkdir", path))) return err;
  return EnvWrapper::mkdirAll(path, mode);
}

}  // namespace alpha::testing
