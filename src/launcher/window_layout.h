// What the launcher window looks like, apart from Win32: its controls with their classes,
// texts, styles and ids, where each one goes at a given DPI, its fonts and colours, and
// how the status model is drawn (which controls are enabled, the button's label, the
// progress bar). window_windows.cpp applies these to the real controls; keeping them
// here lets the host tests check every rule without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "alphaplan/window.h"

namespace alpha::window {

// A rectangle in pixels: device-independent in the tables, device pixels once scaled.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Rect&) const = default;
};

// The controls of the window, in creation order (which is also the tab order).
enum class Slot { UserLabel, PassLabel, Username, Password, Show, Enter, Heading, ContextLine, Progress, Status };

// Every control is a visible child: WS_CHILD | WS_VISIBLE, added to the extra style.
inline constexpr uint32_t kChildStyle = 0x50000000;
// Ids the window procedure tells the buttons apart by.
inline constexpr int kShowId = 101;
inline constexpr int kEnterId = 102;
inline constexpr int kUsernameId = 103;
inline constexpr int kPasswordId = 104;

struct ControlLayout {
  Slot slot;
  std::string_view className;
  std::string_view text;  // the initial text; the status line takes the model's message
  uint32_t extraStyle;    // added to kChildStyle
  int id;
  Rect place;  // device-independent
};

// In creation order.
std::span<const ControlLayout> controls();
const ControlLayout& control(Slot slot);

inline constexpr std::string_view kClassName = "NimbarocaAlphaWindow";
inline constexpr std::string_view kTitle = "Nimbaroca Rirev";
// Caption, system menu and minimise box: no sizing border, no maximise box.
inline constexpr uint32_t kWindowStyle = 0x00CA0000;
inline constexpr int kClientWidth = 480;
inline constexpr int kClientHeight = 458;
// EM_LIMITTEXT values of the two fields.
inline constexpr int kUsernameLimit = 64;
inline constexpr int kPasswordLimit = 256;
// Progress bar range: positions are thousandths.
inline constexpr int kProgressRange = 1000;
// The text shown while the window waits for a running worker to stop.
inline constexpr std::string_view kClosingText = "Cerrando...";

inline constexpr unsigned kBaseDPI = 96;

// A device-independent length at the given DPI, with the remainder dropped (a negative
// length, a font height, is rounded toward zero).
constexpr int scale(int length, unsigned dpi) { return length * static_cast<int>(dpi) / static_cast<int>(kBaseDPI); }
constexpr Rect scale(const Rect& r, unsigned dpi) {
  return {scale(r.x, dpi), scale(r.y, dpi), scale(r.width, dpi), scale(r.height, dpi)};
}

// Both fonts are "Segoe UI", character-cell heights (negative) scaled to the DPI.
inline constexpr std::string_view kFontFace = "Segoe UI";
struct FontStyle {
  int height;
  int weight;
};
constexpr FontStyle bodyFont(unsigned dpi) { return {scale(-13, dpi), 400}; }
constexpr FontStyle headingFont(unsigned dpi) { return {scale(-23, dpi), 600}; }

struct Colour {
  uint8_t red;
  uint8_t green;
  uint8_t blue;

  bool operator==(const Colour&) const = default;
};
inline constexpr Colour kNeutralText{72, 72, 72};
inline constexpr Colour kErrorText{160, 32, 32};
inline constexpr Colour kSuccessText{32, 104, 50};
inline constexpr Colour kBackground{255, 255, 255};

// The status line's text colour for a tone; an unknown tone draws neutral.
Colour toneColour(alphaplan::Tone tone);

// The status model as the controls show it.
struct View {
  std::string_view status;      // the status line's text
  bool fieldsEnabled = false;   // user name, password and show-password box
  bool enterEnabled = false;    // main button
  std::string_view buttonText;  // "Entrar" or "Reintentar"
  bool progressVisible = false;
  // The bar's position in thousandths, when there is a file total to measure against.
  std::optional<int> progressPosition;
};

// The view of the model while a worker runs (busy) or not, with the progress figures
// of the last progress event. The texts point into the model.
View view(const alphaplan::Controller& model, bool busy, int64_t files, int64_t fileTotal);

// The player may reveal or hide the password only while the form is in use: the
// check box is disabled otherwise, and a click that still arrives is ignored.
bool mayTogglePassword(const alphaplan::Controller& model, bool busy);

// readControl refuses a longer text: no field of the window can hold one.
inline constexpr int kMaxControlText = 512;

}  // namespace alpha::window
