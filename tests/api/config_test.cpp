// Settings, geometry and events through the C interface.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallomir.h"
#include "support/api_engine.h"
#include "support/default_settings_text.h"

namespace {

// Gives each test an engine from the base fixture and two shorthands over the C calls, so that
// cases can compare whole settings texts as strings.
class Config : public pm::testing::ApiEngineTest {
 protected:
  // Asks for the length with a null buffer first, then fills a string of exactly that size; both
  // calls must report the same length.
  std::string settings() {
    uint64_t len = pm_settings(engine_, nullptr, 0);
    std::string text(len, '\0');
    EXPECT_EQ(pm_settings(engine_, text.data(), len), len);
    return text;
  }
  // The length comes from size(), not from a terminator, so a NUL inside the text reaches the
  // parser.
  int configure(const std::string& text) { return pm_configure(engine_, text.data(), text.size()); }
};

TEST_F(Config, NewEngineReportsDefaults) {
  EXPECT_EQ(pm_settings(engine_, nullptr, 0), 1532u);
  EXPECT_EQ(settings(), kDefaultSettingsText);

  PmGeometry g;
  // The 0x55 fill makes a field that pm_get_geometry leaves unwritten show up in the comparison.
  // At 88 bytes the record is exactly the 11 doubles of want, without padding.
  std::memset(&g, 0x55, sizeof g);
  pm_get_geometry(engine_, &g);
  const double want[11] = {0.5, 0.5, 0.5, 70, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(&g, want, sizeof want), 0);
  static_assert(sizeof(PmGeometry) == 88);

  char buf[64];
  EXPECT_EQ(pm_events(engine_, buf, sizeof buf), 0u);
  EXPECT_EQ(error(), "");
}

TEST_F(Config, SettingsTextIsCutButItsFullLengthReturned) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(pm_settings(engine_, buf, 10), 1532u);
  EXPECT_EQ(std::string(buf, 10), std::string(kDefaultSettingsText, 10));
  // Byte 10 keeps its '#': the cut copy writes neither a terminator nor anything past the
  // capacity.
  EXPECT_EQ(buf[10], '#');
  EXPECT_EQ(pm_settings(engine_, nullptr, 100), 1532u);
}

TEST_F(Config, ChangesApplyAndReadBack) {
  EXPECT_EQ(configure("{}"), 0);
  EXPECT_EQ(settings(), kDefaultSettingsText);
  // Values may come in other forms than they are written back: the string "5_12" reads as 512 and
  // method code 2 as "pca". NaN and infinities travel as strings because JSON has no literals for
  // them.
  ASSERT_EQ(configure(R"({"batch":"5_12","method":2,"pc_span":"nan","accept_z":"-inf","binning":1.5})"), 0);
  std::string text = settings();
  EXPECT_NE(text.find("\"batch\":512,"), std::string::npos);
  EXPECT_NE(text.find("\"method\":\"pca\","), std::string::npos);
  EXPECT_NE(text.find("\"pc_span\":\"nan\","), std::string::npos);
  EXPECT_NE(text.find("\"accept_z\":\"-inf\","), std::string::npos);
  EXPECT_NE(text.find("\"binning\":1.5,"), std::string::npos);
  // What the engine writes it accepts again, and the record stays the same.
  EXPECT_EQ(configure(text), 0);
  EXPECT_EQ(settings(), text);
  EXPECT_EQ(error(), "");
}

TEST_F(Config, RefusalsRecordTheirErrorAndChangeNothing) {
  // A batch of 100 sets the record apart from its starting state, so a refusal that fell back to
  // the defaults would be noticed as well as one that applied a change.
  ASSERT_EQ(configure(R"({"batch":100})"), 0);
  const std::string before = settings();
  // Several cases carry a valid change ahead of the fault, such as batch 256 before a refused
  // toy_counts, which shows that nothing is applied until the whole text passes. The last case is
  // three bytes long, so its NUL counts as trailing input.
  struct Case {
    std::string text;
    const char* recorded;
  } cases[] = {
      {"", "configure: UnexpectedEndOfInput"},
      {R"({"binning":2)", "configure: UnexpectedEndOfInput"},
      {R"({"binning":2}x)", "configure: SyntaxError"},
      {R"({"binning":2,"binning":3})", "configure: DuplicateField"},
      {"[1]", "configure: ExpectedObject"},
      {R"({"Binning":2})", "configure: UnknownSetting"},
      {R"({"nlpar":1})", "configure: UnexpectedToken"},
      {R"({"batch":512.5})", "configure: InvalidNumber"},
      {R"({"batch":-1})", "configure: Overflow"},
      {R"({"binning":"two"})", "configure: InvalidCharacter"},
      {R"({"method":"PCA"})", "configure: InvalidEnumTag"},
      {R"({"batch":256,"toy_counts":1000001})", "configure: BadSetting"},
      {std::string("{}\0", 3), "configure: SyntaxError"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configure(c.text), -1) << c.text;
    EXPECT_EQ(error(), c.recorded) << c.text;
    EXPECT_EQ(settings(), before) << c.text;
  }
  // A null pointer with length 0 is treated like the empty text.
  EXPECT_EQ(pm_configure(engine_, nullptr, 0), -1);
  EXPECT_EQ(error(), "configure: UnexpectedEndOfInput");
}

TEST_F(Config, ErrorTextIsHandedOutOnce) {
  ASSERT_EQ(configure(R"({"batch":0})"), -1);
  char buf[64];
  // The 21 is the length of "configure: BadSetting" without a terminator; reading it empties the
  // record, so the next call returns 0.
  EXPECT_EQ(pm_error(engine_, buf, sizeof buf), 21u);
  EXPECT_EQ(std::string(buf, 21), "configure: BadSetting");
  EXPECT_EQ(pm_error(engine_, buf, sizeof buf), 0u);
  // A success afterwards leaves an earlier failure in place.
  ASSERT_EQ(configure(R"({"batch":0})"), -1);
  ASSERT_EQ(configure(R"({"batch":1})"), 0);
  EXPECT_EQ(error(), "configure: BadSetting");
}

TEST_F(Config, GeometryPassesBitForBit) {
  // Includes NaNs with payloads, negative zero, negative infinity and the smallest subnormal.
  // Comparison is by bytes because NaN never equals itself and -0 equals 0 as doubles.
  const uint64_t bits[11] = {0x7FF8000000000123ull, 0x8000000000000000ull, 0xFFF0000000000000ull,
                             0x4051800000000000ull, 0x4024000000000000ull, 0x3F50624DD2F1A9FCull,
                             0xBF50624DD2F1A9FCull, 0x0000000000000001ull, 0x4049000000000000ull,
                             0x3FE0000000000000ull, 0x7FF4000000000001ull};
  PmGeometry in;
  std::memcpy(&in, bits, sizeof in);
  pm_set_geometry(engine_, &in);
  PmGeometry out;
  pm_get_geometry(engine_, &out);
  EXPECT_EQ(std::memcmp(&out, bits, sizeof bits), 0);
  // Null records are ignored.
  pm_set_geometry(engine_, nullptr);
  pm_get_geometry(engine_, nullptr);
  // Reads again into out to show that the null calls left the stored geometry as it was.
  pm_get_geometry(engine_, &out);
  EXPECT_EQ(std::memcmp(&out, bits, sizeof bits), 0);
  // Settings and geometry are separate records.
  EXPECT_EQ(settings(), kDefaultSettingsText);
}

}  // namespace
