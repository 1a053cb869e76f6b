// Slot state, catalogs and the preparation plan.
#pragma once

#include "base/error.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kOldScheme;  // "instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta"

}  // namespace alpha::errors
