// The game's interface settings, "UISetting.dat" in the game folder. The launcher never
// reads the file; when the game has none it writes a template that starts the game in a
// window, and from then on the game owns it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace alpha {

// The window-mode template, in the game's own format.
inline constexpr std::array<uint8_t, 57> kUISettingsTemplate = {
    0x16, 0x00, 0x00, 0x00,                          // 22
    0x00,                                            //
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01,              //
    0x00, 0x00, 0x00, 0x00,                          //
    0x01, 0x01,                                      //
    0x00,                                            //
    0x01,                                            //
    0x64, 0x00, 0x00, 0x00,                          // 100
    0x64, 0x00, 0x00, 0x00,                          // 100
    0x01, 0x01,                                      //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 28 zero bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,                          //
};

// Creates "UISetting.dat" in gameDir from the template, through env, unless something of
// that name is already there (an existing file always wins, also one that appears
// meanwhile).
Error writeUISettings(platform::Env& env, std::string_view gameDir);

// writeUISettings, with a failure only logged: it never stops a launch.
void seedUISettings(platform::Env& env, std::string_view gameDir);

}  // namespace alpha
