#include "alphaplan/fresh.h"

namespace alpha::errors {

const Error kInvalidPack = Error::make("paquete invalido");
const Error kCatalogDownload = Error::make("no se pudo descargar el catalogo");
const Error kFreshFolder = Error::make("la instalacion nueva necesita una carpeta vacia con el launcher y alpha.ini");
const Error kNoSpace = Error::make("espacio insuficiente para preparar la actualizacion");

}  // namespace alpha::errors

#include "alphaplan/installer.h"

namespace alpha::alphaplan {

Error Installer::InstallFromOrigin(const alpha::Context&, std::string_view) {
  return Error::make("instalacion: not built yet");
}

}  // namespace alpha::alphaplan
