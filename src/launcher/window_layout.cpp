/*
 * Keeps one constant table of the window's controls and derives from the status model what those
 * controls show. createControls and layout walk the table, the first to create each control and
 * the second to scale and place it. After each change render asks for a fresh view and copies it
 * to the controls; nothing here keeps state between calls.
 */
#include "launcher/window_layout.h"

#include <array>

namespace alpha::window {
namespace {

// Border, tab stop, automatic horizontal scroll.
constexpr uint32_t kEditStyle = 0x00810080;
// As kEditStyle, with the password character.
constexpr uint32_t kPasswordStyle = 0x008100A0;
// Tab stop, automatic check box.
constexpr uint32_t kCheckStyle = 0x00010003;
// Tab stop, default push button.
constexpr uint32_t kDefaultButtonStyle = 0x00010001;
// Smooth bar.
constexpr uint32_t kSmoothProgress = 1;

// A row dropped while the size stays 10 still compiles, leaving a zeroed row that reads as a
// second UserLabel.
constexpr std::array<ControlLayout, 10> kControls{{
    {Slot::UserLabel, "STATIC", "Usuario", 0, 0, {28, 124, 424, 22}},
    {Slot::PassLabel, "STATIC", "Contraseña", 0, 0, {28, 192, 424, 22}},
    {Slot::Username, "EDIT", "", kEditStyle, kUsernameId, {28, 148, 424, 30}},
    {Slot::Password, "EDIT", "", kPasswordStyle, kPasswordId, {28, 216, 424, 30}},
    {Slot::Show, "BUTTON", "Mostrar contraseña", kCheckStyle, kShowId, {28, 258, 300, 26}},
    {Slot::Enter, "BUTTON", "Entrar", kDefaultButtonStyle, kEnterId, {28, 302, 424, 36}},
    {Slot::Heading, "STATIC", "Nimbaroca Rirev", 0, 0, {28, 24, 424, 32}},
    {Slot::ContextLine, "STATIC", "Ingresa con el usuario y la contraseña que te enviaron", 0, 0, {28, 64, 424, 48}},
    {Slot::Progress, "msctls_progress32", "", kSmoothProgress, 0, {28, 426, 424, 8}},
    {Slot::Status, "STATIC", "", 0, 0, {28, 354, 424, 64}},
}};

}  // namespace

std::span<const ControlLayout> controls() { return kControls; }

const ControlLayout& control(Slot slot) {
  for (const ControlLayout& c : kControls) {
    if (c.slot == slot) return c;
  }
  return kControls.front();  // unreachable: every slot has a row
}

Colour toneColour(alphaplan::Tone tone) {
  switch (tone) {
    case alphaplan::kToneError: return kErrorText;
    case alphaplan::kToneSuccess: return kSuccessText;
    default: return kNeutralText;
  }
}

View view(const alphaplan::Controller& model, bool busy, int64_t files, int64_t fileTotal) {
  const bool credentials = model.State == alphaplan::kStateCredentials;
  const bool retry = model.State == alphaplan::kStateFailed && model.Retryable;
  View v;
  v.status = model.Message;
  v.fieldsEnabled = credentials && !busy;
  // After a retryable failure the button works while the fields stay disabled; submitAccount then
  // starts a worker without reading them.
  v.enterEnabled = !busy && (credentials || retry);
  v.buttonText = model.ButtonText();
  v.progressVisible = model.State == alphaplan::kStateUpdating;
  // Multiplying first keeps the fraction: 3 of 8 files gives 3000 / 8 = 375. Without a total the
  // position stays unset, and render leaves the bar where it was.
  if (fileTotal > 0) v.progressPosition = static_cast<int>(files * kProgressRange / fileTotal);
  return v;
}

bool mayTogglePassword(const alphaplan::Controller& model, bool busy) {
  // Must match fieldsEnabled in view, which enables the check box.
  return model.State == alphaplan::kStateCredentials && !busy;
}

}  // namespace alpha::window
