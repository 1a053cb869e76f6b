/*
 * Keeps a whole file tree in memory and answers file calls with the error codes the host system's
 * disk would give. Every path is first cut into names, by text for absolute paths and by
 * splitRelative for those relative to a Root, and then looked up from a starting folder under
 * State's one mutex. The environment, its roots and its open files share that State through shared
 * pointers, so a handle stays usable after the environment is gone. Handles hold nodes rather than
 * paths, so a file that is renamed or removed while open can still be read or written through
 * them. Links are never followed: a path that passes through one is refused.
 */
#include "support/memory_env.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/root.h"

namespace alpha::testing {

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::FilePtr;
using platform::Root;
using platform::RootPtr;

namespace {

// Link keeps no target, since nothing here follows one. Special stands for an entry that is
// neither file, folder nor link, and it can be seen by lstat but not opened.
enum class Kind { File, Folder, Link, Special };

// One object on the disk, apart from its names. The name lives in the parent's entries, so two
// hard links are two entries pointing at the same Node and share content, id and times.
struct Node {
  Kind kind = Kind::File;
  // A folder's entries, in bytewise order of their names.
  std::map<std::string, std::shared_ptr<Node>> entries;
  // A file's content.
  std::string data;
  // Reported in FileInfo::mode outside Windows. No operation here checks it, so a file with mode 0
  // still opens.
  uint32_t perm = 0;
  // Given once by State::make and kept through renames and rewrites, so a changed id at a path
  // means that another node took its place.
  uint64_t id = 0;
  // The number of entries naming a file: 1 when made, one more for each hardLink, one less when a
  // name is removed or replaced. It can reach 0 while an open handle keeps the node alive.
  uint64_t links = 1;
  // Both times count 100 ns ticks from 1601. This one moves when a file's content or a folder's
  // entries change.
  int64_t modified = 0;
  // Moves with modified, and also when the node is renamed, hard linked or loses a name, which
  // leave modified alone.
  int64_t changed = 0;
  // A folder removed or replaced while a Root still holds it: nothing new goes in.
  bool gone = false;
};
using NodePtr = std::shared_ptr<Node>;
using Names = std::vector<std::string>;

#ifdef _WIN32
// An ordinary constant, so most system differences below are plain conditions and both branches
// must compile on either system.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The error each system gives, so that the predicates above the platform (isNotExist,
// isExist, isSharingViolation...) see what they would see on the disk.
Error sysError(int errnoCode, unsigned long win32Code, const std::string& op) {
  // Takes both codes at each call, which keeps the pair for one failure side by side; the other
  // system's code is dropped.
  return kWindows ? win32Error(win32Code, op) : errnoError(errnoCode, op);
}
Error missing(const std::string& op) { return sysError(ENOENT, 2, op); }         // ERROR_FILE_NOT_FOUND
Error existing(const std::string& op) { return sysError(EEXIST, 80, op); }       // ERROR_FILE_EXISTS
Error notEmpty(const std::string& op) { return sysError(ENOTEMPTY, 145, op); }   // ERROR_DIR_NOT_EMPTY
Error folderInTheWay(const std::string& op) { return sysError(EISDIR, 5, op); }  // ERROR_ACCESS_DENIED
Error closedHandle(const std::string& op) { return sysError(EBADF, 6, op); }     // ERROR_INVALID_HANDLE
Error invalid(const std::string& op) { return sysError(EINVAL, 87, op); }        // ERROR_INVALID_PARAMETER
Error wrongAccess(const std::string& op) { return sysError(EBADF, 5, op); }      // ERROR_ACCESS_DENIED
Error notAFolder(const std::string& op) {
  return wrapWith(op + ": " + platform::kNotAFolder.text(), {platform::kNotAFolder});
}
Error refused(const std::string& op) { return errorf("%s: %w", op, platform::kRefusedPath); }
Error notAFile(const std::string& op) { return errorf("%s: %w", op, platform::kNotAFile); }

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600;
// One volume for the whole tree, so within it the file id alone tells two nodes apart.
constexpr uint64_t kVolume = 0x4D454D31;

}  // namespace

// The tree and its counters, guarded by a single mutex. The methods don't lock, because callers
// chain several of them into one atomic step and std::mutex can't be locked twice by the same
// thread. The clock is held by reference and must outlive every handle sharing this State.
struct MemoryEnv::State {
  // The top is made in the body, not in the initializer list: make uses nextId and lastTick, which
  // are declared after top and would not have their values yet. The top therefore gets id 1000.
  explicit State(Clock& c) : clock(c) { top = make(Kind::Folder, 0755); }

  std::mutex mu;
  Clock& clock;
  NodePtr top;                             // guarded by mu
  uint64_t nextId = 1000;                  // guarded by mu
  int64_t lastTick = 0;                    // guarded by mu
  uint64_t available = uint64_t{1} << 40;  // guarded by mu

  // ---- everything below: the caller holds mu ----

  // A file time that is the clock's, and later than any given before.
  int64_t stamp() {
    // Nanoseconds divided by 100 give ticks, then the 1601 offset is added. At the 1970 epoch the
    // result is 116444736000000000; a second call at the same instant, or after the clock went
    // back, returns one tick more than the last.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
    const int64_t ticks = since.count() / 100 + kEpochDelta * 10'000'000;
    lastTick = std::max(ticks, lastTick + 1);
    return lastTick;
  }

  // The node belongs to no folder yet, though its link count is already 1: the caller has to put
  // it in one folder's entries. The top is the exception and has no parent.
  NodePtr make(Kind kind, uint32_t perm) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->perm = perm & 07777;
    n->id = nextId++;
    n->modified = n->changed = stamp();
    return n;
  }

  // For changes of content: both times get the same tick. A change of name or link count sets
  // changed alone.
  void touch(Node& n) { n.modified = n.changed = stamp(); }

  // Builds a fresh snapshot, so later changes to the node don't reach it. The octal type bits are
  // those of a Unix st_mode: a regular file with permissions 0644 reports 0100644, and a folder
  // with 0755 reports 040755.
  static FileInfo infoOf(const Node& n) {
    FileInfo info;
    uint32_t type = 0;
    switch (n.kind) {
      case Kind::File:
        info.kind = FileKind::Regular;
        type = 0100000;
        break;
      case Kind::Folder:
        info.kind = FileKind::Directory;
        type = 0040000;
        break;
      case Kind::Link:
        info.kind = FileKind::Symlink;
        type = 0120000;
        break;
      case Kind::Special:
        info.kind = FileKind::Other;
        type = 0010000;
        break;
    }
    if (n.kind == Kind::Folder) info.attributes |= platform::kAttrDirectory;
    if (kWindows && n.kind == Kind::Link) {
      info.reparsePoint = true;
      info.attributes |= platform::kAttrReparsePoint;
    }
    // Windows has no such mode bits, so it reports 0 there and callers must rely on kind and
    // attributes.
    info.mode = kWindows ? 0 : type | n.perm;
    info.size = n.kind == Kind::File ? n.data.size() : 0;
    info.links = n.links;
    info.modified = n.modified;
    info.changed = n.changed;
    info.volume = kVolume;
    info.fileId = n.id;
    return info;
  }

  // The folder that names lead to from start; never through a link.
  Result<NodePtr> walk(const NodePtr& start, std::span<const std::string> names, const std::string& op) {
    // With no names the result is start itself. The last name must be a folder too, so callers
    // that want a file walk to its parent and look the last name up themselves.
    NodePtr cur = start;
    for (const auto& name : names) {
      if (cur->gone) return fail(missing(op));
      auto it = cur->entries.find(name);
      if (it == cur->entries.end()) return fail(missing(op));
      switch (it->second->kind) {
        case Kind::Folder: cur = it->second; break;
        case Kind::Link: return fail(refused(op));
        default: return fail(notAFolder(op));
      }
    }
    // Catches a start folder that was removed while a Root held it and names is empty, a case in
    // which the loop never runs.
    if (cur->gone) return fail(missing(op));
    return cur;
  }

  // The folder holding the last of names (which must not be empty).
  Result<NodePtr> parentOf(const NodePtr& start, const Names& names, const std::string& op) {
    // On an empty list, size() - 1 would wrap to a huge span, so each caller rules that out first.
    return walk(start, std::span<const std::string>(names.data(), names.size() - 1), op);
  }

  // The entry names lead to; null when its folder exists but it does not.
  Result<NodePtr> find(const NodePtr& start, const Names& names, const std::string& op) {
    // Separates two outcomes: an error when the folder on the way can't be reached, and a null
    // node when only the last name is absent. Callers that create rely on the null. A link in the
    // last place is returned as itself, not refused.
    if (names.empty()) return walk(start, {}, op);
    auto parent = parentOf(start, names, op);
    if (!parent) return fail(parent.error());
    auto it = (*parent)->entries.find(names.back());
    return it == (*parent)->entries.end() ? NodePtr() : it->second;
  }

  // Folders already there are accepted and keep their permissions. Once one folder has been made,
  // those below it are new as well, so every failure comes before the first change and no
  // half-made path is left.
  Error mkdirAll(const NodePtr& start, const Names& names, uint32_t perm, const std::string& op) {
    NodePtr cur = start;
    for (const auto& name : names) {
      if (cur->gone) return missing(op);
      auto it = cur->entries.find(name);
      if (it == cur->entries.end()) {
        NodePtr made = make(Kind::Folder, perm);
        cur->entries.emplace(name, made);
        touch(*cur);
        cur = made;
        continue;
      }
      switch (it->second->kind) {
        case Kind::Folder: cur = it->second; break;
        case Kind::Link: return refused(op);
        // A file or special entry stands where a folder is needed. This reports that it exists,
        // while walk reports notAFolder for the same obstacle.
        default: return existing(op);
      }
    }
    return nullptr;
  }

  // Checks everything before changing anything, so a refused rename leaves the tree as it was.
  // Replacing an entry is one step for other threads, because the caller holds mu throughout.
  Error rename(const NodePtr& start, const Names& from, const Names& to, const std::string& op,
               platform::AtTarget atTarget = platform::AtTarget::Replace) {
    // An empty list means the starting folder itself, which has no entry to move or replace.
    if (from.empty() || to.empty()) return refused(op);
    auto srcParent = parentOf(start, from, op);
    if (!srcParent) return srcParent.error();
    auto srcIt = (*srcParent)->entries.find(from.back());
    if (srcIt == (*srcParent)->entries.end()) return missing(op);
    // Held by its own pointer, because erasing the source entry below would otherwise drop what
    // may be the last reference to the node.
    NodePtr src = srcIt->second;
    auto dstParent = parentOf(start, to, op);
    if (!dstParent) return dstParent.error();
    // Moving "a" to "a/b" has from as a prefix of to. Without this check the folder would become
    // its own entry, cut off from the top and kept alive by its own pointer. Renaming "a" to "a"
    // isn't longer, so it passes on to the same-node case.
    if (src->kind == Kind::Folder && to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) {
      return invalid(op);  // a folder into itself
    }
    auto dstIt = (*dstParent)->entries.find(to.back());
    if (dstIt != (*dstParent)->entries.end()) {
      if (atTarget == platform::AtTarget::Keep) return existing(op);
      NodePtr old = dstIt->second;
      // The target is the source itself or another hard link to it. Success is reported and both
      // names stay, as POSIX rename does.
      if (old == src) return nullptr;
      if (old->kind == Kind::Folder) {
        // A folder may take the place of an empty folder, but not on Windows, and a file never
        // replaces a folder.
        if (src->kind != Kind::Folder || kWindows) return folderInTheWay(op);
        if (!old->entries.empty()) return notEmpty(op);
      } else if (src->kind == Kind::Folder) {
        return sysError(ENOTDIR, 5, op);
      }
      // The replaced node loses this name but not its content: open handles and other hard links
      // still see it.
      old->links--;
      // Just an empty folder gets this far, so a folder marked gone has no entries; the mark stops
      // a Root that holds it from adding new ones.
      old->gone = old->kind == Kind::Folder;
      old->changed = stamp();
    }
    (*srcParent)->entries.erase(from.back());
    (*dstParent)->entries[to.back()] = src;
    // The content didn't change, so modified stays; the two parent folders, whose entries did, get
    // both times.
    src->changed = stamp();
    touch(**srcParent);
    touch(**dstParent);
    return nullptr;
  }

  // Works for files, links, special entries and empty folders alike. The starting folder itself
  // can't be removed.
  Error remove(const NodePtr& start, const Names& names, const std::string& op) {
    if (names.empty()) return refused(op);
    auto parent = parentOf(start, names, op);
    if (!parent) return parent.error();
    auto it = (*parent)->entries.find(names.back());
    if (it == (*parent)->entries.end()) return missing(op);
    // Keeps the node alive past the erase, since its count and times are still updated afterwards.
    NodePtr node = it->second;
    if (node->kind == Kind::Folder && !node->entries.empty()) return notEmpty(op);
    (*parent)->entries.erase(it);
    node->links--;
    // From here on, a Root opened on this folder finds it missing, even if a new folder is made
    // under the same name.
    node->gone = node->kind == Kind::Folder;
    node->changed = stamp();
    touch(**parent);
    return nullptr;
  }
};

namespace {

using State = MemoryEnv::State;

// An open handle with its own position and closed flag over a shared node. Two handles on one file
// see each other's writes at once, and each call takes the State's mutex.
class MemoryFile final : public File {
 public:
  // Fixed when opened. Write and Append handles can't read, and Read handles can't write.
  enum class Access { Read, Write, Append };

  MemoryFile(std::shared_ptr<State> state, NodePtr node, std::string name, Access access)
      : state_(std::move(state)), node_(std::move(node)), name_(std::move(name)), access_(access) {}

  const std::string& name() const override { return name_; }

  Result<size_t> read(std::span<uint8_t> buf) override {
    std::lock_guard lock(state_->mu);
    if (closed_) return fail(closedHandle("read " + name_));
    if (access_ != Access::Read) return fail(wrongAccess("read " + name_));
    // A Root can open a folder for reading, to ask for its info; reading bytes from that handle
    // fails here.
    if (node_->kind != Kind::File) return fail(sysError(EISDIR, 1, "read " + name_));  // ERROR_INVALID_FUNCTION
    if (pos_ >= node_->data.size()) return size_t{0};
    // A file of 10 bytes read with a buffer of 4 gives 4, 4, 2 and then 0, which marks the end.
    size_t n = std::min(buf.size(), node_->data.size() - pos_);
    std::memcpy(buf.data(), node_->data.data() + pos_, n);
    pos_ += n;
    return n;
  }

  using File::write;
  Error write(std::span<const uint8_t> data) override {
    std::lock_guard lock(state_->mu);
    if (closed_) return closedHandle("write " + name_);
    if (access_ == Access::Read) return wrongAccess("write " + name_);
    // Moves to the end at each write, not once at opening, so several append handles add after one
    // another instead of overwriting.
    if (access_ == Access::Append) pos_ = node_->data.size();
    // Grows the content when needed and never cuts it. If writeFile shortened the file to 2 bytes
    // while this handle stood at 5, writing 3 bytes makes it 8 long, with zeros at 2 to 4.
    if (node_->data.size() < pos_ + data.size()) node_->data.resize(pos_ + data.size());
    std::memcpy(node_->data.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    state_->touch(*node_);
    return nullptr;
  }

  // There is nothing to flush, but a closed handle still fails, so a sync after close shows up.
  Error sync() override {
    std::lock_guard lock(state_->mu);
    return closed_ ? closedHandle("sync " + name_) : Error();
  }

  Result<FileInfo> info() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return fail(closedHandle("stat " + name_));
    return State::infoOf(*node_);
  }

  // The new handle starts at position 0, reads whatever this one's access is, and is closed on its
  // own: closing either leaves the other open.
  Result<FilePtr> lease() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return fail(closedHandle("lease " + name_));
    return FilePtr(std::make_unique<MemoryFile>(state_, node_, name_, Access::Read));
  }

  Error close() override {
    std::lock_guard lock(state_->mu);
    // A second close is an error, not a no-op.
    if (closed_) return closedHandle("close " + name_);
    closed_ = true;
    return nullptr;
  }

 private:
  std::shared_ptr<State> state_;
  NodePtr node_;
  std::string name_;
  Access access_;
  size_t pos_ = 0;       // guarded by state_->mu
  bool closed_ = false;  // guarded by state_->mu
};

// Read takes files alone and serves MemoryEnv::openRead; ReadFolderToo also takes folders and
// serves MemoryRoot::openRead. Create demands that the name be free, while Append makes the file
// or continues an existing one.
enum class Open { Read, ReadFolderToo, Create, Append };

// Opens the entry names lead to from start. Caller holds state->mu.
Result<FilePtr> openAt(const std::shared_ptr<State>& state, const NodePtr& start, const Names& names, Open how,
                       uint32_t perm, const std::string& name, const std::string& op) {
  using Access = MemoryFile::Access;
  if (names.empty() && how != Open::ReadFolderToo) return fail(how == Open::Read ? notAFile(op) : refused(op));
  auto found = state->find(start, names, op);
  if (!found) return fail(found.error());
  NodePtr node = *found;
  // The folder is there but the name is free: reads fail, Create and Append make the file. Lookup
  // and insertion happen under one lock, so no other thread can take the name in between.
  if (!node) {
    if (how == Open::Read || how == Open::ReadFolderToo) return fail(missing(op));
    auto parent = state->parentOf(start, names, op);
    if (!parent) return fail(parent.error());
    node = state->make(Kind::File, perm);
    (*parent)->entries.emplace(names.back(), node);
    state->touch(**parent);
    return FilePtr(
        std::make_unique<MemoryFile>(state, node, name, how == Open::Create ? Access::Write : Access::Append));
  }
  // Comes before the checks of kind, so an exclusive create over a link or folder also reports
  // that the name exists.
  if (how == Open::Create) return fail(existing(op));
  if (node->kind == Kind::Link) return fail(refused(op));
  if (node->kind == Kind::Special) return fail(notAFile(op));
  if (node->kind == Kind::Folder && how != Open::ReadFolderToo) return fail(notAFile(op));
  return FilePtr(std::make_unique<MemoryFile>(state, node, name, how == Open::Append ? Access::Append : Access::Read));
}

// Holds the folder's node, not its path: if the folder is renamed the Root follows it, and if it
// is removed the lookups fail as missing. path() keeps the text given at opening either way.
class MemoryRoot final : public Root {
 public:
  MemoryRoot(std::shared_ptr<State> state, NodePtr folder, std::string path)
      : state_(std::move(state)), folder_(std::move(folder)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  Result<FileInfo> lstat(std::string_view rel) override {
    const std::string op = "lstat " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return fail(names.error());
    auto node = state_->find(folder_, *names, op);
    if (!node) return fail(node.error());
    if (!*node) return fail(missing(op));
    return State::infoOf(**node);
  }

  Result<FilePtr> openRead(std::string_view rel) override { return open(rel, Open::ReadFolderToo, 0, "open"); }
  Result<FilePtr> createExclusive(std::string_view rel, uint32_t mode) override {
    return open(rel, Open::Create, mode, "create");
  }
  Result<FilePtr> openAppend(std::string_view rel, uint32_t mode) override {
    return open(rel, Open::Append, mode, "open");
  }

  Error rename(std::string_view from, std::string_view to, platform::AtTarget atTarget) override {
    const std::string op = "rename " + std::string(from) + " " + std::string(to);
    std::lock_guard lock(state_->mu);
    auto src = resolve(from, op);
    if (!src) return src.error();
    auto dst = resolve(to, op);
    if (!dst) return dst.error();
    return state_->rename(folder_, *src, *dst, op, atTarget);
  }

  Error remove(std::string_view rel) override {
    const std::string op = "remove " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return names.error();
    return state_->remove(folder_, *names, op);
  }

  Error syncFolder(std::string_view rel) override {
    const std::string op = "sync " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return names.error();
    // Checks just that the folder can be reached, since memory has nothing to write back.
    auto folder = state_->walk(folder_, *names, op);
    return folder ? Error() : folder.error();
  }

  Error mkdirAll(std::string_view rel, uint32_t mode) override {
    const std::string op = "mkdir " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return names.error();
    return state_->mkdirAll(folder_, *names, mode, op);
  }

  Result<std::vector<std::string>> list(std::string_view rel) override {
    const std::string op = "list " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return fail(names.error());
    auto folder = state_->walk(folder_, *names, op);
    if (!folder) return fail(folder.error());
    std::vector<std::string> out;
    // The map's order makes the listing sorted by bytes and the same on every run.
    for (const auto& [name, node] : (*folder)->entries) out.push_back(name);
    return out;
  }

  Result<platform::FolderScan> scanFiles(const Context& ctx, std::string_view rel, size_t limit) override {
    const std::string op = "scan " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return fail(names.error());
    auto folder = state_->walk(folder_, *names, op);
    if (!folder) return fail(folder.error());
    // Asked once before the loop; a cancellation that comes during the scan doesn't stop it.
    if (ctx.done()) return fail(ctx.cause());
    platform::FolderScan out;
    out.volume = kVolume;
    for (const auto& [name, node] : (*folder)->entries) {
      if (node->kind != Kind::File) continue;
      // Regular files alone count. With a limit of 2, two files pass and the third fails the whole
      // scan rather than giving a shortened list.
      if (out.files.size() >= limit) return fail(errorf("%s: mas de %d archivos", op, limit));
      out.files.push_back(platform::ScannedFile{name, node->id, node->data.size(), node->modified, node->changed});
    }
    return out;
  }

  // Paths are looked up in memory each time; there is nothing to keep.
  void keepFolders(bool) override {}

  Error close() override {
    std::lock_guard lock(state_->mu);
    if (closed_) return closedHandle("close " + path_);
    // Stops further calls on this Root. Files opened through it have their own flag and stay open.
    closed_ = true;
    return nullptr;
  }

 private:
  // The names of rel; refused as the disk's Root refuses them, and failing once closed.
  Result<Names> resolve(std::string_view rel, const std::string& op) const {
    // Reads closed_, so the caller must already hold the mutex; going through here is what makes
    // the path operations fail after close.
    if (closed_) return fail(closedHandle(op));
    auto split = platform::splitRelative(rel);
    // Windows names are UTF-16: a name that is not valid UTF-8 has no form there.
    if (!split || (kWindows && !utf8Valid(rel))) return fail(refused(op));
    return Names(split->begin(), split->end());
  }

  Result<FilePtr> open(std::string_view rel, Open how, uint32_t mode, std::string_view verb) {
    const std::string op = std::string(verb) + " " + std::string(rel);
    std::lock_guard lock(state_->mu);
    auto names = resolve(rel, op);
    if (!names) return fail(names.error());
    if (names->empty() && how != Open::ReadFolderToo) return fail(refused(op));
    return openAt(state_, folder_, *names, how, mode, std::string(rel), op);
  }

  std::shared_ptr<State> state_;
  NodePtr folder_;
  std::string path_;
  bool closed_ = false;  // guarded by state_->mu
};

// A backslash is an ordinary character of a name outside Windows.
bool separator(char c) { return c == '/' || (kWindows && c == '\\'); }

// The names of an absolute (or top-relative) path, "." and ".." resolved by the text.
Result<Names> absoluteNames(std::string_view path, const std::string& op) {
  if (path.find('\0') != std::string_view::npos) return fail(invalid(op));
  if (kWindows && !utf8Valid(path)) return fail(sysError(EILSEQ, 1113, op));  // ERROR_NO_UNICODE_TRANSLATION
  if (path.empty()) return fail(missing(op));
  // The drive is dropped, so "C:\a", "D:\a" and "\a" all name the same entry of the single tree.
  if (kWindows && path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  Names names;
  // Takes one name per turn: "/a//b/../c" gives a, skips the empty name, adds b, drops it at "..",
  // and adds c, leaving a and c.
  while (!path.empty()) {
    size_t cut = 0;
    while (cut < path.size() && !separator(path[cut])) ++cut;
    std::string_view name = path.substr(0, cut);
    path.remove_prefix(cut < path.size() ? cut + 1 : cut);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the top, ".." stays at the top. Since this works by text, "x/../b" reaches b even when
      // x doesn't exist.
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.emplace_back(name);
  }
  return names;
}

// Puts names back into one spelling: no names give "/" or "C:\", and on Windows a path given with
// another drive comes back with C.
std::string absoluteText(const Names& names) {
  const char sep = kWindows ? '\\' : '/';
  std::string out = kWindows ? "C:\\" : "/";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

// The clock comes from base, so base must outlive this environment and the handles opened from it.
MemoryEnv::MemoryEnv(platform::Env& base) : EnvWrapper(base), state_(std::make_shared<State>(base.clock())) {}

MemoryEnv::~MemoryEnv() = default;

Result<RootPtr> MemoryEnv::openRoot(std::string_view dir) {
  const std::string op = "open " + std::string(dir);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(dir, op);
  if (!names) return fail(names.error());
  auto folder = state_->walk(state_->top, *names, op);
  if (!folder) return fail(folder.error());
  return RootPtr(std::make_unique<MemoryRoot>(state_, *folder, std::string(dir)));
}

Result<FileInfo> MemoryEnv::lstat(std::string_view path) {
  const std::string op = "lstat " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return fail(names.error());
  // A link as the last name is described as a link; one earlier in the path is refused.
  auto node = state_->find(state_->top, *names, op);
  if (!node) return fail(node.error());
  if (!*node) return fail(missing(op));
  return State::infoOf(**node);
}

Result<FilePtr> MemoryEnv::openRead(std::string_view path) {
  const std::string op = "open " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return fail(names.error());
  return openAt(state_, state_->top, *names, Open::Read, 0, std::string(path), op);
}

Result<FilePtr> MemoryEnv::createExclusive(std::string_view path, uint32_t mode) {
  const std::string op = "create " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return fail(names.error());
  return openAt(state_, state_->top, *names, Open::Create, mode, std::string(path), op);
}

Result<FilePtr> MemoryEnv::openAppend(std::string_view path, uint32_t mode) {
  const std::string op = "open " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return fail(names.error());
  return openAt(state_, state_->top, *names, Open::Append, mode, std::string(path), op);
}

Error MemoryEnv::rename(std::string_view from, std::string_view to) {
  const std::string op = "rename " + std::string(from) + " " + std::string(to);
  std::lock_guard lock(state_->mu);
  auto src = absoluteNames(from, op);
  if (!src) return src.error();
  auto dst = absoluteNames(to, op);
  if (!dst) return dst.error();
  return state_->rename(state_->top, *src, *dst, op);
}

Error MemoryEnv::renameNoReplace(std::string_view from, std::string_view to) {
  const std::string op = "rename " + std::string(from) + " " + std::string(to);
  std::lock_guard lock(state_->mu);
  auto src = absoluteNames(from, op);
  if (!src) return src.error();
  auto dst = absoluteNames(to, op);
  if (!dst) return dst.error();
  // Whatever is at to, even the same file or a link, stays; the lock makes the check and
  // the move one step.
  auto taken = state_->find(state_->top, *dst, op);
  // If the lookup failed, this falls through and rename meets the same obstacle and reports it. A
  // taken target is reported even when from doesn't exist.
  if (taken && *taken) return existing(op);
  return state_->rename(state_->top, *src, *dst, op);
}

// Nothing in memory is lost in a crash of the system: a rename is as durable as it gets.
Error MemoryEnv::durableReplace(std::string_view from, std::string_view to) { return rename(from, to); }

Error MemoryEnv::remove(std::string_view path) {
  const std::string op = "remove " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return names.error();
  return state_->remove(state_->top, *names, op);
}

Error MemoryEnv::mkdirAll(std::string_view path, uint32_t mode) {
  const std::string op = "mkdir " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return names.error();
  return state_->mkdirAll(state_->top, *names, mode, op);
}

Result<uint64_t> MemoryEnv::availableBytes(std::string_view folder) {
  const std::string op = "free space " + std::string(folder);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(folder, op);
  if (!names) return fail(names.error());
  auto found = state_->walk(state_->top, *names, op);
  if (!found) return fail(found.error());
  // A set figure, 1 TiB at first: writing files doesn't lower it. The folder matters only in that
  // it must exist.
  return state_->available;
}

Result<std::string> MemoryEnv::absolutePath(std::string_view path) {
  // Needs no lock and no existing entry, since it works on the text alone.
  auto names = absoluteNames(path, "abs " + std::string(path));
  if (!names) return fail(names.error());
  return absoluteText(*names);
}

void MemoryEnv::setAvailableBytes(uint64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->available = bytes;
}

// A shortcut for preparing a test's files: makes the folders on the way and then creates the file
// or replaces its content.
Error MemoryEnv::writeFile(std::string_view path, std::string_view content) {
  const std::string op = "write " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return names.error();
  if (names->empty()) return notAFile(op);
  // Leaves out the last name, which is the file's own; the check for an empty list above makes
  // end() - 1 valid.
  if (Error err = state_->mkdirAll(state_->top, Names(names->begin(), names->end() - 1), 0755, op)) return err;
  auto found = state_->find(state_->top, *names, op);
  if (!found) return found.error();
  NodePtr node = *found;
  if (!node) {
    node = state_->make(Kind::File, 0644);
    // The value() can't fail: find has just walked to the same folder under this lock.
    state_->parentOf(state_->top, *names, op).value()->entries.emplace(names->back(), node);
  } else if (node->kind != Kind::File) {
    return notAFile(op);
  }
  // Replaced in the same node, so id, permissions and hard links stay, and open handles see the
  // new content.
  node->data.assign(content);
  state_->touch(*node);
  return nullptr;
}

Result<std::string> MemoryEnv::readFile(std::string_view path) {
  const std::string op = "read " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(path, op);
  if (!names) return fail(names.error());
  auto found = state_->find(state_->top, *names, op);
  if (!found) return fail(found.error());
  if (!*found) return fail(missing(op));
  if ((*found)->kind != Kind::File) return fail(notAFile(op));
  return (*found)->data;
}

namespace {

// Puts node at path, whose folder must exist and which must be free. Caller holds mu.
Error place(State& state, std::string_view path, const NodePtr& node, const std::string& op) {
  auto names = absoluteNames(path, op);
  if (!names) return names.error();
  // No names means the top, which is always taken.
  if (names->empty()) return existing(op);
  auto found = state.find(state.top, *names, op);
  if (!found) return found.error();
  if (*found) return existing(op);
  auto parent = state.parentOf(state.top, *names, op);
  (*parent)->entries.emplace(names->back(), node);
  state.touch(**parent);
  return nullptr;
}

}  // namespace

Error MemoryEnv::hardLink(std::string_view existingPath, std::string_view path) {
  const std::string op = "link " + std::string(existingPath) + " " + std::string(path);
  std::lock_guard lock(state_->mu);
  auto names = absoluteNames(existingPath, op);
  if (!names) return names.error();
  auto found = state_->find(state_->top, *names, op);
  if (!found) return found.error();
  if (!*found) return missing(op);
  // Folders can't be hard linked, so each folder but the top has one parent and the tree has no
  // cycles.
  if ((*found)->kind != Kind::File) return notAFile(op);
  // The link is placed before it is counted, so a failure here leaves the file's link count as it
  // was.
  if (Error err = place(*state_, path, *found, op)) return err;
  (*found)->links++;
  (*found)->changed = state_->stamp();
  return nullptr;
}

Error MemoryEnv::symlink(std::string_view path) {
  std::lock_guard lock(state_->mu);
  // Takes no target. If the path is taken, the new node is freed and just its id and time stamp
  // are used up.
  return place(*state_, path, state_->make(Kind::Link, 0777), "symlink " + std::string(path));
}

Error MemoryEnv::special(std::string_view path) {
  std::lock_guard lock(state_->mu);
  return place(*state_, path, state_->make(Kind::Special, 0600), "mkfifo " + std::string(path));
}

}  // namespace alpha::testing
