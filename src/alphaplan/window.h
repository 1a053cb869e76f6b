// The status model behind the launcher window: the phase the launcher is in, the one
// sentence the window shows for it, its tone, and whether the player may retry. It knows
// nothing of windows, threads or errors; the window driver feeds it event names and
// failure kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace alpha::alphaplan {

// The state names: "checking", "updating", "credentials", "enrolling", "starting",
// "launching", "running", "failed".
using State = std::string;

inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateUpdating = "updating";
inline constexpr std::string_view kStateCredentials = "credentials";
inline constexpr std::string_view kStateEnrolling = "enrolling";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateLaunching = "launching";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateFailed = "failed";

// Colour of the status line: dark grey, red or green.
using Tone = std::uint8_t;
inline constexpr Tone kToneNeutral = 0;
inline constexpr Tone kToneError = 1;
inline constexpr Tone kToneSuccess = 2;

// Owned by the window thread alone. A default-constructed Controller is the initial
// value: checking, "Buscando actualizaciones…".
struct Controller {
  alphaplan::State State{kStateChecking};
  bool HasDevice = false;  // a device credential is known to exist
  std::string Message = "Buscando actualizaciones…";
  alphaplan::Tone Tone = kToneNeutral;
  bool Retryable = false;  // meaningful only in "failed"

  // Applies an event; false (and no change) when it does not apply in the current state.
  bool Event(std::string_view name);
  // Puts the model into "failed" with the kind's message; HasDevice is kept.
  void Failure(std::string_view kind);
  // The main button's label: "Reintentar" for a retryable failure, otherwise "Entrar".
  std::string_view ButtonText() const;

  bool operator==(const Controller&) const = default;
};

}  // namespace alpha::alphaplan
