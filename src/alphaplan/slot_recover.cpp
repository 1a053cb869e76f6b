#include "alphaplan/installer.h"
#include "alphaplan/slot_commit.h"

namespace alpha::alphaplan {

Error slotRecover(Installer&) { return Error::make("recuperacion: not built yet"); }
Error slotUndo(Installer&, const slotPlan&, const slotChange&) { return Error::make("recuperacion: not built yet"); }

Error Installer::Recover() { return slotRecover(*this); }
Result<Active> Installer::PrepareRollback() { return fail(Error::make("rollback: not built yet")); }
Result<bool> Installer::PendingSelf() { return fail(Error::make("pending: not built yet")); }
Error Installer::VerifyPendingBootstrap(const Active& release) { return slotVerifyBootstrap(*this, release); }

}  // namespace alpha::alphaplan
