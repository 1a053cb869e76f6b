/*
 * Creates the update failure and restart errors once, for callers to share.
 */
#include "launcher/bootstrap.h"

namespace alpha::errors {

const Error kUpdateFailed = Error::make("no se pudo verificar/aplicar la actualizacion");
const Error kRestarting = Error::make("reiniciando el lanzador actualizado");

}  // namespace alpha::errors
