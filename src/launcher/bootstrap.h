// The install lock, the update before sign-in and the launcher's self-update.
#pragma once

#include "base/error.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kUpdateFailed;  // "no se pudo verificar/aplicar la actualizacion"
extern const Error kRestarting;    // "reiniciando el lanzador actualizado"

}  // namespace alpha::errors
