#include "alphaplan/slot_plan.h"

namespace alpha::errors {

const Error kOldScheme = Error::make("instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta");

}  // namespace alpha::errors
