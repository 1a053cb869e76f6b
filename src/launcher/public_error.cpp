#include "launcher/public_error.h"

#include "alphaplan/slot_plan.h"
#include "alphaplan/window.h"
#include "launcher/account.h"

namespace alpha {

namespace {

// The window's own text for a failure kind, so both places always read the same.
std::string failureMessage(std::string_view kind) {
  alphaplan::Controller c;
  c.Failure(kind);
  return c.Message;
}

}  // namespace

std::string publicError(const Error& err) {
  if (is(err, errors::kOldScheme)) {
    return "Esta instalación de laboratorio usa el esquema anterior. Prepara el kit nuevo en otra carpeta.";
  }
  if (is(err, errors::kUpdateRequired)) return failureMessage("update_required");
  if (is(err, errors::kProfile)) return failureMessage("profile");
  return "Contacta al administrador si el problema continúa.";
}

}  // namespace alpha
