/*
 * Moves the launcher's status model from phase to phase. Event() tries an ordered list of guards
 * on the event name and the current state, and the first match sets state, message and tone
 * together. Failures go through Failure(), which looks the kind up in a fixed table. HasDevice
 * carries over between phases and decides whether "ready" asks for credentials or goes straight to
 * starting.
 */
#include "alphaplan/window.h"

namespace alpha::alphaplan {

namespace {

struct FailureText {
  std::string_view kind;
  std::string_view message;
  bool retryable;
};

// Event() passes its event name on as the kind, so "limited", "network", "unsafe" and
// "update_required" must be spelled the same here. A kind without a row gets the generic text and
// no retry.
constexpr FailureText kFailures[] = {
    {"game", "El juego terminó antes de lo esperado. Reintenta o contacta al administrador.", true},
    {"space", "No hay espacio suficiente en el disco de la instalación. Libera espacio y reintenta.", true},
    {"folder",
     "Para instalar el juego, pon NimbarocaAlpha.exe y alpha.ini solos en una carpeta vacía y ábrelo desde ahí.",
     false},
    {"unsafe", "No se pudo verificar la actualización. Contacta al administrador para continuar.", false},
    {"limited", "El acceso está temporalmente bloqueado por intentos. Inténtalo más tarde.", true},
    {"network", "No se pudo conectar de forma segura. Reintenta en unos momentos.", true},
    {"no_game", "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.", false},
    {"profile",
     "No se pudo abrir el acceso guardado en este perfil de Windows. Contacta al administrador para restablecerlo.",
     false},
    {"close_game", "Cierra Nimbaroca y Orvel de esta instalación antes de actualizar. Luego reintenta.", true},
    {"update_required", "Actualiza el lanzador para entrar. Solicita la versión más reciente al administrador.", false},
};

constexpr std::string_view kGenericFailure = "No se pudo continuar. Contacta al administrador.";

}  // namespace

bool Controller::Event(std::string_view name) {
  auto in = [this](std::initializer_list<std::string_view> states) {
    for (auto s : states) {
      if (State == s) return true;
    }
    return false;
  };
  // Clearing Retryable here keeps a flag from an earlier failure from surviving into a later
  // phase.
  auto go = [this](std::string_view to, std::string_view message, alphaplan::Tone tone) {
    State = to;
    Message = message;
    Tone = tone;
    Retryable = false;
    return true;
  };

  if (name == "patch" && in({kStateChecking})) return go(kStateUpdating, "Actualizando…", kToneNeutral);
  if (name == "ready" && in({kStateChecking, kStateUpdating})) {
    if (HasDevice) return go(kStateStarting, "Iniciando…", kToneNeutral);
    return go(kStateCredentials, "", kToneNeutral);
  }
  if (name == "submit" && in({kStateCredentials})) return go(kStateEnrolling, "Comprobando acceso…", kToneNeutral);
  if (name == "invalid" && in({kStateEnrolling})) {
    return go(kStateCredentials,
              "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.",
              kToneError);
  }
  if (name == "invalid" && in({kStateStarting})) {
    // The stored credential was refused: the next "ready" must ask for credentials.
    HasDevice = false;
    return go(kStateCredentials, "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.",
              kToneError);
  }
  if (name == "limited" && in({kStateEnrolling, kStateStarting})) {
    Failure(name);
    return true;
  }
  if (name == "saved" && in({kStateEnrolling})) {
    HasDevice = true;
    return go(kStateStarting, "Iniciando…", kToneNeutral);
  }
  if (name == "grant" && in({kStateStarting})) return go(kStateLaunching, "Abriendo Nimbaroca…", kToneNeutral);
  if (name == "started" && in({kStateLaunching})) return go(kStateRunning, "Juego iniciado.", kToneSuccess);
  // This also applies in "failed", where the newer failure replaces the older: "unsafe" after
  // "network" takes the retry away.
  if ((name == "update_required" || name == "network" || name == "unsafe") && State != kStateRunning) {
    Failure(name);
    return true;
  }
  // HasDevice stays as it was, so after a retry with a stored credential "ready" leads to starting
  // without asking again.
  if (name == "retry" && in({kStateFailed}) && Retryable) {
    return go(kStateChecking, "Buscando actualizaciones…", kToneNeutral);
  }
  return false;
}

// The generic text is set first and overwritten on a match. State and Message are written before
// kind is compared, so kind must not be a view into either.
void Controller::Failure(std::string_view kind) {
  State = kStateFailed;
  Tone = kToneError;
  Retryable = false;
  Message = kGenericFailure;
  for (const auto& f : kFailures) {
    if (f.kind == kind) {
      Message = f.message;
      Retryable = f.retryable;
      break;
    }
  }
}

std::string_view Controller::ButtonText() const { return State == kStateFailed && Retryable ? "Reintentar" : "Entrar"; }

}  // namespace alpha::alphaplan
