// The update engine's installer.
#pragma once

#include "base/error.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kRejected;  // "actualizacion rechazada"
extern const Error kNoProgress;  // "actualizacion sin progreso"

}  // namespace alpha::errors
