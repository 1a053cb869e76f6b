/*
 * Table-driven tests for the launcher's Controller and for publicError. Controller is a small
 * state machine: Event takes an event name, returns whether the current state accepts it and moves
 * State, Message, Tone, HasDevice and Retryable together, while Failure goes straight to "failed"
 * with a text chosen by kind. Most tests build a start with at(), fire something and compare the
 * whole object with one built by want(). publicError is tested apart from that: it turns an Error,
 * possibly wrapped or joined, into the text a user may see.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "alphaplan/slot_plan.h"
#include "alphaplan/window.h"
#include "base/format.h"
#include "launcher/account.h"
#include "launcher/public_error.h"

namespace alpha::alphaplan {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. The cast to int prints the tone as a number whatever its underlying type is.
void PrintTo(const Controller& c, std::ostream* os) {
  *os << "{State=" << c.State << " HasDevice=" << c.HasDevice << " Message=" << quote(c.Message)
      << " Tone=" << int(c.Tone) << " Retryable=" << c.Retryable << "}";
}

namespace {

// These texts are compared in full, accents and ellipsis included, so a change of wording in the
// launcher has to be repeated here.
const char kSearching[] = "Buscando actualizaciones…";
const char kStarting[] = "Iniciando…";
// Both this text and kStaleAccess answer an "invalid" event. The state decides: this one when
// typed data is refused in "enrolling", the other when a stored credential is refused in
// "starting".
const char kBadLogin[] =
    "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.";
const char kStaleAccess[] = "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.";
const char kLimited[] = "El acceso está temporalmente bloqueado por intentos. Inténtalo más tarde.";
const char kNetwork[] = "No se pudo conectar de forma segura. Reintenta en unos momentos.";
const char kUnsafe[] = "No se pudo verificar la actualización. Contacta al administrador para continuar.";
// Expected from Event, from Failure and from publicError alike, so all three have to keep the same
// wording.
const char kUpdateRequired[] = "Actualiza el lanzador para entrar. Solicita la versión más reciente al administrador.";
const char kProfile[] =
    "No se pudo abrir el acceso guardado en este perfil de Windows. Contacta al administrador para restablecerlo.";

// Builds a starting point whose message, "antes", is no text the tests expect. A transition that
// forgets to set Message therefore fails, even where the right result is an empty one. A "failed"
// start also carries the error tone, so leaving it by "retry" has to reset the tone to 0.
Controller at(std::string_view state, bool hasDevice = false, bool retryable = false) {
  Controller c;
  c.State = state;
  c.HasDevice = hasDevice;
  c.Message = "antes";
  c.Tone = state == kStateFailed ? kToneError : kToneNeutral;
  c.Retryable = retryable;
  return c;
}

// Both flags default to false, so a row that leaves them out still asserts that they are false.
Controller want(std::string_view state, std::string_view message, Tone tone, bool hasDevice = false,
                bool retryable = false) {
  Controller c;
  c.State = state;
  c.Message = message;
  c.Tone = tone;
  c.HasDevice = hasDevice;
  c.Retryable = retryable;
  return c;
}

// Uses the literals "checking" and 0 instead of the named constants, so a changed constant value
// is noticed here.
TEST(Controller, InitialValue) {
  Controller c;
  EXPECT_EQ(c.State, "checking");
  EXPECT_EQ(c.Message, kSearching);
  EXPECT_FALSE(c.HasDevice);
  EXPECT_EQ(c.Tone, 0);
  EXPECT_FALSE(c.Retryable);
}

TEST(Controller, Transitions) {
  struct Case {
    std::string name;
    Controller start;
    std::string event;
    bool applied;
    Controller end;  // ignored when not applied: the controller must stay as it was
  };
  // The rows pin what each event depends on. "ready" goes to "starting" with a device and to
  // "credentials" without one. "limited" is accepted in "enrolling" and "starting" but refused in
  // "checking", "updating" and "credentials"-like places listed here. "network", "unsafe" and
  // "update_required" may replace an earlier failure but are refused in "running". "retry" needs
  // both the state "failed" and Retryable.
  const std::vector<Case> cases = {
      {"patch", at("checking"), "patch", true, want("updating", "Actualizando…", 0)},
      {"patch while updating", at("updating"), "patch", false, {}},
      {"ready without device", at("checking"), "ready", true, want("credentials", "", 0)},
      {"ready after update with device", at("updating", true), "ready", true, want("starting", kStarting, 0, true)},
      {"ready in credentials", at("credentials"), "ready", false, {}},
      {"submit", at("credentials"), "submit", true, want("enrolling", "Comprobando acceso…", 0)},
      {"submit while enrolling", at("enrolling"), "submit", false, {}},
      {"invalid while enrolling", at("enrolling"), "invalid", true, want("credentials", kBadLogin, 1)},
      {"invalid stored credential", at("starting", true), "invalid", true, want("credentials", kStaleAccess, 1, false)},
      {"invalid elsewhere", at("credentials"), "invalid", false, {}},
      {"limited while enrolling", at("enrolling"), "limited", true, want("failed", kLimited, 1, false, true)},
      {"limited while starting keeps the device", at("starting", true), "limited", true,
       want("failed", kLimited, 1, true, true)},
      {"limited elsewhere", at("checking"), "limited", false, {}},
      {"saved", at("enrolling"), "saved", true, want("starting", kStarting, 0, true)},
      {"saved while starting", at("starting", true), "saved", false, {}},
      {"grant", at("starting", true), "grant", true, want("launching", "Abriendo Nimbaroca…", 0, true)},
      {"grant in credentials", at("credentials"), "grant", false, {}},
      {"started", at("launching", true), "started", true, want("running", "Juego iniciado.", 2, true)},
      {"started while starting", at("starting"), "started", false, {}},
      {"network while checking", at("checking"), "network", true, want("failed", kNetwork, 1, false, true)},
      {"unsafe in credentials", at("credentials"), "unsafe", true, want("failed", kUnsafe, 1)},
      {"update_required while launching keeps the device", at("launching", true), "update_required", true,
       want("failed", kUpdateRequired, 1, true)},
      {"network again replaces the failure", at("failed"), "network", true, want("failed", kNetwork, 1, false, true)},
      {"unsafe after a retryable failure is final", at("failed", false, true), "unsafe", true,
       want("failed", kUnsafe, 1)},
      {"network while running", at("running"), "network", false, {}},
      {"update_required while running", at("running"), "update_required", false, {}},
      {"unsafe while running", at("running"), "unsafe", false, {}},
      {"retry after a retryable failure", at("failed", true, true), "retry", true,
       want("checking", kSearching, 0, true)},
      {"retry after a final failure", at("failed"), "retry", false, {}},
      {"retry outside failed", at("checking", false, true), "retry", false, {}},
      {"limited is not a failure event in checking", at("updating"), "limited", false, {}},
      {"game is not an event", at("running"), "game", false, {}},
      {"have_device is the driver's business", at("checking"), "have_device", false, {}},
      {"unknown event", at("starting"), "bogus", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Event changes the object in place, so it works on a copy and tc.start stays available for
    // the comparison.
    Controller c = tc.start;
    EXPECT_EQ(c.Event(tc.event), tc.applied);
    // A refused event has to leave the controller equal to its start; returning false is not
    // enough.
    EXPECT_EQ(c, tc.applied ? tc.end : tc.start);
  }
}

TEST(Controller, NormalPathAndInvalidCredentialLoop) {
  Controller c;
  c.HasDevice = true;
  // Each event relies on the state left by the one before, hence ASSERT. The device leads "ready"
  // to "starting", "invalid" drops it and goes to "credentials", "submit" and "saved" set it
  // again, and "grant" and "started" end in "running".
  for (const char* e : {"patch", "ready", "invalid", "submit", "saved", "grant", "started"}) {
    ASSERT_TRUE(c.Event(e)) << e;
  }
  EXPECT_EQ(c, want("running", "Juego iniciado.", 2, true));
  EXPECT_FALSE(c.Event("retry"));

  // A refused stored credential forgets the device, so the next round asks for credentials.
  Controller d;
  d.HasDevice = true;
  ASSERT_TRUE(d.Event("ready"));
  ASSERT_TRUE(d.Event("invalid"));
  ASSERT_TRUE(d.Event("network"));
  ASSERT_TRUE(d.Event("retry"));
  // Had "invalid" left HasDevice set, it would have survived the failure and the retry, and this
  // "ready" would end in "starting".
  ASSERT_TRUE(d.Event("ready"));
  EXPECT_EQ(d.State, "credentials");
}

// Failure is called directly and accepts kinds that Event refuses, such as "game". Kinds are
// matched exactly: "Network" with a capital, an empty kind and an unknown one all get the general
// text and no retry.
TEST(Controller, FailureKinds) {
  struct Case {
    const char* kind;
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {"game", "El juego terminó antes de lo esperado. Reintenta o contacta al administrador.", true},
      {"space", "No hay espacio suficiente en el disco de la instalación. Libera espacio y reintenta.", true},
      {"folder",
       "Para instalar el juego, pon NimbarocaAlpha.exe y alpha.ini solos en una carpeta vacía y ábrelo desde ahí.",
       false},
      {"unsafe", kUnsafe, false},
      {"limited", kLimited, true},
      {"network", kNetwork, true},
      {"no_game", "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.", false},
      {"profile", kProfile, false},
      {"close_game", "Cierra Nimbaroca y Orvel de esta instalación antes de actualizar. Luego reintenta.", true},
      {"update_required", kUpdateRequired, false},
      {"other", "No se pudo continuar. Contacta al administrador.", false},
      {"", "No se pudo continuar. Contacta al administrador.", false},
      {"Network", "No se pudo continuar. Contacta al administrador.", false},
  };
  // Runs each kind with and without a device, since a failure must keep HasDevice as it was.
  for (bool hasDevice : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.kind);
      // Start from a retryable failure so that a kind without retry visibly clears it.
      Controller c = at("failed", hasDevice, true);
      c.Failure(tc.kind);
      EXPECT_EQ(c, want("failed", tc.message, 1, hasDevice, tc.retryable));
    }
  }
}

TEST(Controller, ButtonText) {
  EXPECT_EQ(at("failed", false, true).ButtonText(), "Reintentar");
  EXPECT_EQ(at("failed", false, false).ButtonText(), "Entrar");
  EXPECT_EQ(at("credentials").ButtonText(), "Entrar");
  // Retryable alone does not offer a retry; the state has to be "failed" as well.
  EXPECT_EQ(at("checking", false, true).ButtonText(), "Entrar");
  Controller c;
  c.Failure("unsafe");
  EXPECT_EQ(c.ButtonText(), "Entrar");
  // A second failure on the same controller replaces the first one's retry flag, so the button
  // changes with it.
  c.Failure("network");
  EXPECT_EQ(c.ButtonText(), "Reintentar");
}

// Known errors are recognised by identity anywhere in the chain built by %w and join. An error
// that merely has the text, or was printed with %v, gets the generic answer.
TEST(PublicError, Rules) {
  const std::string oldScheme =
      "Esta instalación de laboratorio usa el esquema anterior. Prepara el kit nuevo en otra carpeta.";
  const std::string generic = "Contacta al administrador si el problema continúa.";
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // The two "wins over" rows put the weaker error first in the join, so the result has to come
  // from a fixed ranking and not from the joining order.
  const std::vector<Case> cases = {
      {"old scheme", errors::kOldScheme, oldScheme},
      {"old scheme wrapped", errorf("activar: %w", errors::kOldScheme), oldScheme},
      {"update required", errors::kUpdateRequired, kUpdateRequired},
      {"update required wrapped twice", errorf("%w: grant", errorf("cuenta: %w", errors::kUpdateRequired)),
       kUpdateRequired},
      {"profile joined", join(Error::make("x"), errors::kProfile), kProfile},
      {"old scheme wins over update required", join(errors::kUpdateRequired, errors::kOldScheme), oldScheme},
      {"update required wins over profile", join(errors::kProfile, errors::kUpdateRequired), kUpdateRequired},
      {"same text, other identity", Error::make("actualiza el lanzador para entrar"), generic},
      {"printed but not wrapped", errorf("%v", errors::kProfile), generic},
      {"other shared error", errors::kAccessDenied, generic},
      {"plain error", Error::make("disco lleno"), generic},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(publicError(tc.err), tc.want);
  }
}

}  // namespace
}  // namespace alpha::alphaplan
