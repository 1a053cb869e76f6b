// Deleting retired transaction trees. A pass may run from the window's housekeeping task
// and from a preparation short of disk space in the same process; the retirement lock
// makes them take turns, so no tree is walked by two passes at once.
#include "alphaplan/slot_retention.h"

#include <mutex>
#include <string>

#include "alphaplan/files.h"
#include "alphaplan/slot_files.h"
#include "base/format.h"
#include "platform/root.h"

namespace alpha::alphaplan {

namespace {

std::mutex& retirementLock() {
  static std::mutex mu;
  return mu;
}

Error rejectedWith(std::string why, const Error& cause) {
  Error err = errorf("%w: %s", errors::kRejected, why);
  return cause ? join(err, cause) : err;
}

}  // namespace

Error slotQueueRetirement(Installer& in, std::string_view id) {
  if (!validSlotID(id)) return rejectedWith(format("transaccion %q no valida", id), nullptr);
  const std::string source = format("%s/%s", kTransactionsFolder, id);
  const std::string target = format("%s/%s", kRetiredFolder, id);
  // The journal goes once the tree is retired, and nothing retires it again after
  // that: the move must survive a power cut first, the creation of .update/retired
  // included (the caller flushes .update).
  touchedFolders touched;
  touched.renamed(source, target);
  auto from = in.checkedStat(source);
  if (!from) return from.error();
  // Retired by an earlier attempt of the same commit, which may have ended before its
  // flush.
  if (!*from) return touched.sync(in);
  auto to = in.checkedStat(target);
  if (!to || !(*from)->isDirectory() || *to) {
    return rejectedWith(format("no se puede retirar %s en %s", source, target), to ? Error() : to.error());
  }
  if (Error err = in.slotParents(target)) return err;
  if (Error err = retrySharing(in.Context, in.Clock, [&] { return in.Root->rename(source, target); })) return err;
  return touched.sync(in);
}

Error reclaimRetired(Installer& in, const Pulse& pulse) {
  std::lock_guard lock(retirementLock());
  const std::string folder(kRetiredFolder);
  auto info = in.checkedStat(folder);
  if (!info) return info.error();
  if (!*info) return nullptr;
  if (!(*info)->isDirectory()) return rejectedWith(format("%s no es una carpeta", folder), nullptr);

  auto names = in.Root->list(folder);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    // Only whole transaction trees are ever moved here; anything else is not ours to
    // delete, and neither is what a stranger may have put after it.
    if (!validSlotID(name)) return rejectedWith(format("%s/%s no es una transaccion", folder, name), nullptr);
    const std::string tree = folder + "/" + name;
    auto entry = in.checkedStat(tree);
    if (!entry || (*entry && !(*entry)->isDirectory())) {
      return rejectedWith(format("%s no es una carpeta", tree), entry ? Error() : entry.error());
    }
    Error err = slotRemoveTreeWith(in, tree, [&](std::string_view path) -> Error {
      if (Error removed = in.slotRemove(path)) return removed;
      if (pulse) pulse();
      return nullptr;
    });
    if (err && !isNotExist(err)) return err;
  }
  return nullptr;
}

Error Installer::ReclaimRetired() {
  return reclaimRetired(*this, [] {});
}

}  // namespace alpha::alphaplan
