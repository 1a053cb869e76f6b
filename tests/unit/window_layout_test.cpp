/*
 * Checks the arithmetic and rules behind the launcher window without opening one: scaling by DPI,
 * the table of controls, tone colours and the view derived from the model. view takes a
 * Controller, the busy flag and the file counts, and returns what the controls show and whether
 * they are enabled. The tests share no state and mostly run through tables of fixed inputs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "alphaplan/window.h"
#include "launcher/window_layout.h"

namespace alpha::window {
namespace {

using alphaplan::Controller;

TEST(WindowLayout, ScalesWithTheRemainderDropped) {
  struct Case {
    unsigned dpi;
    Rect place;
    Rect want;
  } cases[] = {
      {96, {28, 302, 424, 36}, {28, 302, 424, 36}},
      // The main button at 150%.
      {144, {28, 302, 424, 36}, {42, 453, 636, 54}},
      // 125%: 28 x 1.25 = 35, 458 x 1.25 = 572.5 -> 572, 22 x 1.25 = 27.5 -> 27.
      {120, {28, 458, 22, 0}, {35, 572, 27, 0}},
      // 175%: 8 x 1.75 = 14, 31 x 1.75 = 54.25 -> 54.
      {168, {8, 31, 0, 1}, {14, 54, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(scale(c.place, c.dpi), c.want);
  }
  // Worked back to 96 DPI, the client area is 720 / 1.5 = 480 wide and 687 / 1.5 = 458 high.
  EXPECT_EQ(scale(kClientWidth, 144), 720);
  EXPECT_EQ(scale(kClientHeight, 144), 687);
}

// Heights are negative, which Windows fonts take as character height. Rounding down would make the
// text larger: -20 and -35 at 144 DPI instead of -19 and -34.
TEST(WindowLayout, FontHeightsRoundTowardZero) {
  struct Case {
    unsigned dpi;
    int body;
    int heading;
  } cases[] = {
      {96, -13, -23},
      {120, -16, -28},  // -16.25, -28.75
      {144, -19, -34},  // -19.5, -34.5: toward zero, not down
      {192, -26, -46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(bodyFont(c.dpi).height, c.body);
    EXPECT_EQ(bodyFont(c.dpi).weight, 400);
    EXPECT_EQ(headingFont(c.dpi).height, c.heading);
    EXPECT_EQ(headingFont(c.dpi).weight, 600);
  }
}

TEST(WindowLayout, ControlsStayInsideTheClientAreaWithoutOverlapping) {
  // Checked at the DPIs players have: the remainder dropped must never make two
  // controls touch or push one past the edge.
  for (unsigned dpi : {96u, 120u, 144u, 168u, 192u}) {
    SCOPED_TRACE(dpi);
    auto all = controls();
    for (size_t i = 0; i < all.size(); ++i) {
      // Position and size are scaled separately, and dropping both remainders cannot push an edge
      // outwards: at 125%, x = 22 and width = 22 give 27 + 27 = 54, within 44 x 1.25 = 55.
      // Rounding up would give 56.
      const Rect a = scale(all[i].place, dpi);
      EXPECT_GT(a.width, 0);
      EXPECT_GT(a.height, 0);
      EXPECT_LE(a.x + a.width, scale(kClientWidth, dpi));
      EXPECT_LE(a.y + a.height, scale(kClientHeight, dpi));
      for (size_t j = i + 1; j < all.size(); ++j) {
        const Rect b = scale(all[j].place, dpi);
        // A shared edge counts as apart, because a rectangle ends just before x + width.
        const bool apart =
            a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
        EXPECT_TRUE(apart) << all[i].text << " / " << all[j].text;
      }
    }
  }
}

TEST(WindowLayout, EveryInteractiveControlHasItsOwnId) {
  std::set<int> ids;
  for (const ControlLayout& c : controls()) {
    // Id 0 is exempt and may repeat; for other ids insert reports false on a second use.
    if (c.id != 0) {
      EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    }
  }
  EXPECT_EQ(control(Slot::Show).id, kShowId);
  EXPECT_EQ(control(Slot::Enter).id, kEnterId);
}

TEST(WindowLayout, ToneColours) {
  // The parentheses around the Colour keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(toneColour(alphaplan::kToneNeutral), (Colour{72, 72, 72}));
  EXPECT_EQ(toneColour(alphaplan::kToneError), (Colour{160, 32, 32}));
  EXPECT_EQ(toneColour(alphaplan::kToneSuccess), (Colour{32, 104, 50}));
  EXPECT_EQ(toneColour(7), kNeutralText);
}

Controller model(std::string_view state, bool retryable = false) {
  Controller c;
  c.State = state;
  c.Message = "texto";
  c.Retryable = retryable;
  return c;
}

// The fields open in credentials when not busy, and the password toggle follows the same rule. The
// button is enabled then too, or in a retryable failure when not busy. Its text depends on the
// failure alone, so "Reintentar" stays while busy.
TEST(WindowView, EnablingButtonAndBarByState) {
  struct Case {
    std::string_view state;
    bool retryable;
    bool busy;
    bool fields;
    bool enter;
    std::string_view button;
    bool bar;
  } cases[] = {
      {"checking", false, true, false, false, "Entrar", false},
      {"checking", false, false, false, false, "Entrar", false},
      {"updating", false, true, false, false, "Entrar", true},
      {"credentials", false, false, true, true, "Entrar", false},
      // The form is locked while its submission is on its way.
      {"credentials", false, true, false, false, "Entrar", false},
      {"enrolling", false, true, false, false, "Entrar", false},
      {"starting", false, true, false, false, "Entrar", false},
      {"launching", false, true, false, false, "Entrar", false},
      {"running", false, true, false, false, "Entrar", false},
      {"failed", true, false, false, true, "Reintentar", false},
      {"failed", true, true, false, false, "Reintentar", false},
      {"failed", false, false, false, false, "Entrar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.retryable ? " retryable" : "") + (c.busy ? " busy" : ""));
    Controller m = model(c.state, c.retryable);
    View v = view(m, c.busy, 0, 0);
    EXPECT_EQ(v.status, "texto");
    EXPECT_EQ(v.fieldsEnabled, c.fields);
    EXPECT_EQ(v.enterEnabled, c.enter);
    EXPECT_EQ(v.buttonText, c.button);
    EXPECT_EQ(v.progressVisible, c.bar);
    EXPECT_EQ(mayTogglePassword(m, c.busy), c.fields);
  }
}

// The position is files x 1000 / fileTotal, so 2 of 3 gives 2000 / 3 = 666. A total of 0 yields no
// position, which also avoids dividing by zero. The largest row needs a product of
// 3'000'000'000'000, too big for 32 bits.
TEST(WindowView, ProgressPositionInThousandths) {
  struct Case {
    int64_t files;
    int64_t fileTotal;
    std::optional<int> want;
  } cases[] = {
      {0, 0, std::nullopt},  // nothing to measure against: the bar keeps its position
      {5, 0, std::nullopt},
      {0, 10, 0},
      {1, 2, 500},
      {1, 3, 333},  // integer division, never rounded up
      {2, 3, 666},
      {7, 7, 1000},
      // Whole MiB of a fresh install: large totals must not overflow.
      {3'000'000'000LL, 6'000'000'000LL, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + "/" + std::to_string(c.fileTotal));
    EXPECT_EQ(view(model("updating"), true, c.files, c.fileTotal).progressPosition, c.want);
  }
}

}  // namespace
}  // namespace alpha::window
