#include "launcher/account.h"

namespace alpha::errors {

const Error kServiceUnavailable = Error::make("servicio no disponible o certificado TLS rechazado");
const Error kUpdateRequired = Error::make("actualiza el lanzador para entrar");
const Error kTooManyAttempts = Error::make("demasiados intentos; espera unos minutos antes de reintentar");
const Error kAccessDenied = Error::make("credenciales incorrectas o acceso rechazado");
const Error kNeedCredentials = Error::make("ingresa tu usuario y contrasena");
const Error kProfile =
    Error::make("no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar");

}  // namespace alpha::errors
