#include "alphaplan/installer.h"

namespace alpha::errors {

const Error kRejected = Error::make("actualizacion rechazada");
const Error kNoProgress = Error::make("actualizacion sin progreso");

}  // namespace alpha::errors
