// Fresh installation from signed packs.
#pragma once

#include "base/error.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kInvalidPack;      // "paquete invalido"
extern const Error kCatalogDownload;  // "no se pudo descargar el catalogo"
extern const Error kFreshFolder;      // "la instalacion nueva necesita una carpeta vacia con el launcher y alpha.ini"
extern const Error kNoSpace;          // "espacio insuficiente para preparar la actualizacion"

}  // namespace alpha::errors
