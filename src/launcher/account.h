// The account service client.
#pragma once

#include "base/error.h"

namespace alpha::errors {

// Shared error values, compared with is() (also through wrapping), never by text.
extern const Error kServiceUnavailable;  // "servicio no disponible o certificado TLS rechazado"
extern const Error kUpdateRequired;      // "actualiza el lanzador para entrar"
extern const Error kTooManyAttempts;     // "demasiados intentos; espera unos minutos antes de reintentar"
extern const Error kAccessDenied;        // "credenciales incorrectas o acceso rechazado"
extern const Error kNeedCredentials;     // "ingresa tu usuario y contrasena"
extern const Error
    kProfile;  // "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar"

}  // namespace alpha::errors
