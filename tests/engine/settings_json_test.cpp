/*
 * Checks how a JSON object of settings changes a Settings record and how the record is written
 * back. A change passes through parsing, key lookup, conversion by the key's type and a range
 * check of the resulting record, and the caller's record is altered only if all of these succeed.
 * kSettingKeys ties the parts together by giving each key its name, type, byte offset and
 * enumeration names. Many tests therefore apply a text, then either read one member back through
 * the writer or compare whole records. Starting from a fresh Settings means starting from the
 * defaults.
 */
#include "engine/settings_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/json_reader.h"
#include "support/default_settings_text.h"

namespace pm {
namespace {

const char* const kDefaultText = kDefaultSettingsText;

std::string to_json(const Settings& s) {
  Result<std::string> text = settings_to_json(s);
  EXPECT_TRUE(text.ok());
  return text.take();
}

// The "key":value member of `key` in the settings text.
std::string member(const Settings& s, std::string_view key) {
  std::string text = to_json(s);
  // The quotes and the colon belong to the search text, so looking for pc_span does not stop at
  // pc_span_z.
  std::string head = "\"" + std::string(key) + "\":";
  size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return {};
  // Cutting at the first comma or brace works because the settings are flat and none of their
  // values contains either character. Strings keep their quotes, so the method comes back as "pca"
  // with the quotes included.
  size_t end = text.find_first_of(",}", at + head.size());
  return text.substr(at + head.size(), end - at - head.size());
}

TEST(SettingsJson, DefaultRecordWritesEveryKeyInOrder) {
  std::string text = to_json(kDefaultSettings);
  EXPECT_EQ(text.size(), 1532u);
  EXPECT_EQ(text, kDefaultText);
  // The writer must size its output closely: under 64 bytes of capacity may be left unused.
  EXPECT_EQ(text.capacity() - text.size() < 64, true);
  EXPECT_EQ(check_settings(kDefaultSettings), ErrorCode::None);
}

TEST(SettingsJson, KeyTableMatchesTheRecord) {
  // One counter per SettingType, indexed by the enumerator's value, so a sixth type would need a
  // larger array.
  size_t counts[5] = {};
  size_t prev_end = 0;
  for (const SettingKey& key : kSettingKeys) {
    ++counts[static_cast<int>(key.type)];
    EXPECT_GE(key.offset, prev_end) << key.name;  // declaration order, no overlap
    // Derives the field's size from its type: 8 bytes for a double, 4 for the two integer types, 1
    // for Bool and Enum. The <= test depends on the order of the SettingType enumerators, with
    // both integer types at or before I32 and the one-byte types after it.
    prev_end = key.offset + (key.type == SettingType::Double ? 8 : key.type <= SettingType::I32 ? 4 : 1);
    // Comparing addresses shows that the lookup returns the table's own entry and that no two keys
    // share a name.
    EXPECT_EQ(find_setting(key.name), &key);
    EXPECT_EQ(key.type == SettingType::Enum, !key.enum_names.empty()) << key.name;
  }
  // The five counts add up to 92 keys. Adding a setting to the record means changing the matching
  // count here and the default text as well.
  EXPECT_EQ(counts[static_cast<int>(SettingType::Double)], 27u);
  EXPECT_EQ(counts[static_cast<int>(SettingType::U32)], 43u);
  EXPECT_EQ(counts[static_cast<int>(SettingType::I32)], 2u);
  EXPECT_EQ(counts[static_cast<int>(SettingType::Bool)], 12u);
  EXPECT_EQ(counts[static_cast<int>(SettingType::Enum)], 8u);
  EXPECT_LE(prev_end, sizeof(Settings));
  // Key names are matched with their case, so a capital letter makes a key unknown.
  EXPECT_EQ(find_setting("Binning"), nullptr);
}

TEST(SettingsJson, WrittenTextReadsBackToTheSameRecord) {
  Settings s;
  ASSERT_EQ(apply_settings_json(s, kDefaultText), ErrorCode::None);
  EXPECT_TRUE(settings_identical(s, kDefaultSettings));

  // Picks values that a careless writer would damage: signed NaNs and infinities, which need
  // quotes, the largest 32-bit unsigned number, and the double just above 1, which needs all its
  // digits.
  ASSERT_EQ(apply_settings_json(s, R"({"pc_span":"nan","pc_span_z":"-nan","pc_shrink":"-inf",
      "accept_z":"inf","refine_step":1e-7,"toy_spread_deg":1e300,"map_rows":4294967295,
      "scan_x_sign":1,"method":"pca","pose_twist":false,"binning":1.0000000000000002})"),
            ErrorCode::None);
  EXPECT_TRUE(std::isnan(s.pc_span) && !std::signbit(s.pc_span));
  EXPECT_TRUE(std::isnan(s.pc_span_z) && std::signbit(s.pc_span_z));
  std::string text = to_json(s);
  Settings back;
  ASSERT_EQ(apply_settings_json(back, text), ErrorCode::None);
  // The record holds NaNs, which are unequal to themselves, so settings_identical must compare
  // such fields by something other than ==.
  EXPECT_TRUE(settings_identical(back, s));
  EXPECT_EQ(to_json(back), text);
  EXPECT_EQ(member(s, "pc_span_z"), "\"-nan\"");
  EXPECT_EQ(member(s, "refine_step"), "0.0000001");
}

TEST(SettingsJson, ValueFormsConvertByTheKeyType) {
  // An integer key accepts any spelling whose value is whole, so 5.12e2 and "0x2.0p8" both give
  // 512. Text with a point or an exponent is read as a float first, and other text as a decimal
  // integer. An enumeration takes its name or its ordinal, the latter also as a string such as
  // "+0_2". A double may overflow to infinity where the key allows it, as pc_span does.
  struct Case {
    const char* text;
    const char* key;
    const char* written;  // the member as written back
  } cases[] = {
      {R"({"batch":"512"})", "batch", "512"},
      {R"({"batch":512.0})", "batch", "512"},
      {R"({"batch":5.12e2})", "batch", "512"},
      {R"({"batch":"5_12"})", "batch", "512"},
      {R"({"batch":"5__1_2"})", "batch", "512"},
      {R"({"batch":"+512"})", "batch", "512"},
      {R"({"batch":"5.12e2"})", "batch", "512"},
      {R"({"batch":"0x2.0p8"})", "batch", "512"},
      {R"({"roi_x":-0.0})", "roi_x", "0"},
      {R"({"roi_x":-0})", "roi_x", "0"},
      {R"({"roi_x":"-0"})", "roi_x", "0"},
      {R"({"scan_x_sign":"1"})", "scan_x_sign", "1"},
      {R"({"scan_x_sign":-1e0})", "scan_x_sign", "-1"},
      {R"({"binning":"2"})", "binning", "2"},
      {R"({"binning":"1_0.2_5"})", "binning", "10.25"},
      {R"({"binning":"0x1.8p1"})", "binning", "3"},
      {R"({"binning":"+1.5E0"})", "binning", "1.5"},
      {R"({"pc_span":"INFINITY"})", "pc_span", "\"inf\""},
      {R"({"pc_span":"-Inf"})", "pc_span", "\"-inf\""},
      {R"({"pc_span":"NaN"})", "pc_span", "\"nan\""},
      {R"({"pc_span":1e999})", "pc_span", "\"inf\""},
      {R"({"pc_span":-1e999})", "pc_span", "\"-inf\""},
      {R"({"pc_span":1e-999})", "pc_span", "0"},
      {R"({"pc_span":-1e-999})", "pc_span", "-0"},
      {R"({"pc_span":"0x1p-2000"})", "pc_span", "0"},
      {R"({"pc_span":"0x1p99999"})", "pc_span", "\"inf\""},
      {R"({"pc_span":123456789012345678901234567890})", "pc_span", "123456789012345680000000000000"},
      {R"({"pc_span":".5"})", "pc_span", "0.5"},
      {R"({"pc_span":"5."})", "pc_span", "5"},
      {R"({"method":"pca"})", "method", "\"pca\""},
      {R"({"method":2})", "method", "\"pca\""},
      {R"({"method":"2"})", "method", "\"pca\""},
      {R"({"method":"+0_2"})", "method", "\"pca\""},
      {R"({"nlpar":true})", "nlpar", "true"},
      {R"({"mask":false})", "mask", "false"},
  };
  for (const Case& c : cases) {
    Settings s;
    ErrorCode err = apply_settings_json(s, c.text);
    EXPECT_EQ(err, ErrorCode::None) << c.text << " -> " << error_name(err);
    // Checking through the writer covers the stored value and its written form at once, and shows
    // that all spellings of a value end in the same text.
    EXPECT_EQ(member(s, c.key), c.written) << c.text;
  }
}

// A text that must be refused and the error it must give; expect_refused applies it to a record
// that is not at its defaults.
struct Rejection {
  const char* text;
  ErrorCode error;
};

// Every refusal leaves a record that differs from the defaults unchanged.
void expect_refused(const std::vector<Rejection>& cases) {
  // Starting away from the defaults exposes a refusal that resets the record, which would go
  // unnoticed on a default one. The NaN is there so that the comparison has to cope with it too.
  Settings start;
  ASSERT_EQ(apply_settings_json(start, R"({"batch":100,"bp_coarse":20,"method":"dictionary","pc_span":"nan"})"),
            ErrorCode::None);
  for (const Rejection& c : cases) {
    Settings s = start;
    // The message on the right is evaluated only when the check fails, so the second call does not
    // touch s in a passing run.
    EXPECT_EQ(apply_settings_json(s, c.text), c.error) << c.text << " gave " << error_name(apply_settings_json(s, c.text));
    EXPECT_TRUE(settings_identical(s, start)) << c.text;
  }
}

TEST(SettingsJson, RefusedObjectsChangeNothing) {
  using E = ErrorCode;
  // Where a text has several faults, the rows fix which one is reported. Malformed JSON and
  // duplicate keys come before anything about values, and both unknown keys and failed conversions
  // come before ranges: {"batch":0,"nlpar":1} gives UnexpectedToken although 0 is out of range.
  // For integer keys, InvalidCharacter means unreadable text, InvalidNumber a fraction such as
  // 512.5, and Overflow a whole number too large or too small for the type. Enumerations report
  // InvalidEnumTag for any number or string that names no entry.
  expect_refused({
      {"", E::UnexpectedEndOfInput},
      {R"({"binning":2)", E::UnexpectedEndOfInput},
      {R"({"binning":2}})", E::SyntaxError},
      {R"({"binning":2,})", E::SyntaxError},
      {R"({"binning":2,"binning":3})", E::DuplicateField},
      {R"({"batch":"x","batch":1})", E::DuplicateField},  // parsing comes first
      {"[1]", E::ExpectedObject},
      {"\"batch\"", E::ExpectedObject},
      {"null", E::ExpectedObject},
      {"7", E::ExpectedObject},
      {R"({"Binning":2})", E::UnknownSetting},
      {R"({"binning ":2})", E::UnknownSetting},
      {R"({"unknown_key":1,"batch":0})", E::UnknownSetting},
      {R"({"batch":0,"unknown_key":1})", E::UnknownSetting},
      {R"({"batch":512,"nlpar":1})", E::UnexpectedToken},
      {R"({"batch":0,"nlpar":1})", E::UnexpectedToken},  // conversion wins over range
      {R"({"nlpar":1})", E::UnexpectedToken},
      {R"({"nlpar":"true"})", E::UnexpectedToken},
      {R"({"nlpar":null})", E::UnexpectedToken},
      {R"({"batch":true})", E::UnexpectedToken},
      {R"({"batch":null})", E::UnexpectedToken},
      {R"({"batch":[512]})", E::UnexpectedToken},
      {R"({"batch":{}})", E::UnexpectedToken},
      {R"({"binning":false})", E::UnexpectedToken},
      {R"({"binning":[2]})", E::UnexpectedToken},
      {R"({"binning":null})", E::UnexpectedToken},
      {R"({"method":null})", E::UnexpectedToken},
      {R"({"method":true})", E::UnexpectedToken},
      {R"({"method":["pca"]})", E::UnexpectedToken},
      {R"({"batch":512.5})", E::InvalidNumber},
      {R"({"batch":"512.5"})", E::InvalidNumber},
      {R"({"batch":1e-3})", E::InvalidNumber},
      {R"({"batch":"nan"})", E::InvalidCharacter},  // no "." or "e": read as a decimal integer
      {R"({"batch":"5e-1"})", E::InvalidNumber},
      {R"({"batch":-1})", E::Overflow},
      {R"({"batch":"-1"})", E::Overflow},
      {R"({"batch":4294967296})", E::Overflow},
      {R"({"batch":4.294967296e9})", E::Overflow},
      {R"({"batch":99999999999999999999999})", E::Overflow},
      {R"({"batch":"99999999999999999999999"})", E::Overflow},
      {R"({"batch":1e999})", E::Overflow},
      {R"({"scan_x_sign":2147483648})", E::Overflow},
      {R"({"scan_x_sign":-2147483649})", E::Overflow},
      {R"({"batch":""})", E::InvalidCharacter},
      {R"({"batch":"12a"})", E::InvalidCharacter},
      {R"({"batch":" 12"})", E::InvalidCharacter},
      {R"({"batch":"_12"})", E::InvalidCharacter},
      {R"({"batch":"12_"})", E::InvalidCharacter},
      {R"({"batch":"1-2"})", E::InvalidCharacter},
      {R"({"batch":"0x200"})", E::InvalidCharacter},  // hexadecimal only as a float text
      {R"({"batch":"0x1p9"})", E::InvalidCharacter},
      {R"({"batch":"+"})", E::InvalidCharacter},
      {R"({"batch":"1e"})", E::InvalidCharacter},
      {R"({"binning":"two"})", E::InvalidCharacter},
      {R"({"binning":""})", E::InvalidCharacter},
      {R"({"binning":" 2"})", E::InvalidCharacter},
      {R"({"binning":"2_"})", E::InvalidCharacter},
      {R"({"binning":"2._5"})", E::InvalidCharacter},
      {R"({"binning":"0x"})", E::InvalidCharacter},
      {R"({"binning":"1e5e5"})", E::InvalidCharacter},
      {R"({"binning":"nanx"})", E::InvalidCharacter},
      {R"({"method":3})", E::InvalidEnumTag},
      {R"({"method":-1})", E::InvalidEnumTag},
      {R"({"method":"PCA"})", E::InvalidEnumTag},
      {R"({"method":2.0})", E::InvalidEnumTag},
      {R"({"method":"2.0"})", E::InvalidEnumTag},
      {R"({"method":-0})", E::InvalidEnumTag},
      {R"({"method":"-0"})", E::InvalidEnumTag},
      {R"({"method":"3"})", E::InvalidEnumTag},
      {R"({"method":"x"})", E::InvalidEnumTag},
      {R"({"method":99999999999999999999999})", E::InvalidEnumTag},
      {R"({"batch":0})", E::BadSetting},
      {R"({"batch":512,"binning":0.5})", E::BadSetting},
      {R"({"binning":"nan"})", E::BadSetting},
  });
}

// Values each side of every accepted range, one key at a time from the defaults.
TEST(SettingsJson, RangeBoundsJustInsideAndOutside) {
  // Values are JSON source pasted behind the key, so the special ones carry their own quotes. An
  // empty outside list marks a key that takes every value of its type. 5e-324 is the smallest
  // positive double and 1.0000000000000002 the next one after 1, so such rows tell an inclusive
  // bound from an exclusive one. Likewise 1000000.0000000001164 reads as the double just above a
  // million.
  struct Row {
    const char* key;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } rows[] = {
      {"scan_x_sign", {"-1", "1"}, {"0", "2", "-2"}},
      {"scan_y_sign", {"-1", "1"}, {"0", "2"}},
      {"toy_rows", {"1", "4096"}, {"0", "4097"}},
      {"toy_cols", {"1", "4096"}, {"0", "4097"}},
      {"toy_grains", {"1", "4294967295"}, {"0"}},
      {"toy_spread_deg", {"0", "-0", "\"inf\""}, {"-5e-324", "\"nan\"", "\"-inf\""}},
      {"toy_blank", {"0", "1"}, {"-0.001", "1.0000000000000002", "\"nan\""}},
      {"toy_height", {"8", "1024"}, {"7", "1025"}},
      {"toy_width", {"8", "1024"}, {"7", "1025"}},
      {"toy_contrast", {"5e-324", "1"}, {"0", "1.0000000000000002", "\"nan\""}},
      {"toy_background_sigma", {"0"}, {"-5e-324"}},
      {"toy_counts", {"0", "1000000"}, {"-1e-300", "1000000.0000000001164", "\"inf\""}},
      {"binning", {"1", "1.5", "64"}, {"0.5", "0.9999999999999999", "64.00000000000001", "\"nan\"", "\"inf\""}},
      {"nlpar_radius", {"1", "4", "8"}, {"0", "9"}},
      {"nlpar_iterations", {"1"}, {"0", "3"}},
      {"nlpar_lambda", {"5e-324"}, {"0", "-1", "\"nan\""}},
      {"static_patterns", {"1"}, {"0"}},
      {"dynamic_sigma", {"1e-300"}, {"0"}},
      {"clahe_grid", {"1", "16"}, {"0", "17"}},
      {"clahe_bins", {"2", "256"}, {"1", "257"}},
      {"clahe_clip", {"0.001"}, {"0", "\"nan\""}},
      {"bp_fine", {"0", "7.999999999999999"}, {"-1e-300", "8", "\"nan\""}},
      {"bp_coarse", {"1.0000000000000002", "\"inf\""}, {"1", "0.5", "\"nan\""}},
      {"mask_radius", {"1e-300"}, {"0"}},
      {"pixel_angle_deg", {"0"}, {"-1"}},
      {"master_smooth", {"0"}, {"-0.1"}},
      {"bandwidth", {"8", "256"}, {"7", "257"}},
      {"fit_bandwidth", {"8", "256"}, {"7", "257"}},
      {"fit_grid", {"1", "31"}, {"0", "32"}},
      {"pc_steps", {"1", "65"}, {"0", "66"}},
      {"pc_steps_z", {"1", "65"}, {"0", "66"}},
      {"pc_top_k", {"1", "256"}, {"0", "257"}},
      {"pc_gate", {"0", "1"}, {"-0.01", "1.01"}},
      {"pc_kde_sigma", {"1e-300", "1"}, {"0", "1.01"}},
      {"pc_inlier_radius", {"1e-300"}, {"0"}},
      {"pc_nms", {"0", "9"}, {"10"}},
      {"pc_z_min", {"0"}, {"-0.01"}},
      {"pc_levels", {"1", "8"}, {"0", "9"}},
      {"pose_grid", {"1", "63"}, {"0", "64"}},
      {"nmi_bins", {"2", "32"}, {"1", "33"}},
      {"ipf_lightness", {"0", "1"}, {"-0.01", "1.01"}},
      {"ipf_gray", {"0", "1"}, {"-0.01", "1.01"}},
      {"dict_grid", {"2", "200"}, {"1", "201"}},
      {"batch", {"1", "4096"}, {"0", "4097"}},
      {"tile_mb", {"8", "8192"}, {"7", "8193"}},
      {"refine_pixels", {"8", "65536"}, {"7", "65537"}},
      {"wg_fft", {"16", "32", "64", "128", "256"}, {"0", "8", "48", "512"}},
      {"wg_refine", {"16", "32", "64", "128", "256"}, {"0", "96", "512"}},
      {"sweeps", {"1", "6"}, {"0", "7"}},
      {"sweep_bandwidth", {"8", "256"}, {"7", "257"}},
      {"sweep_dict_grid", {"2", "200"}, {"1", "201"}},
      {"pca_components", {"4", "1024"}, {"3", "1025"}},
      {"pca_epochs", {"1", "16"}, {"0", "17"}},
      {"accept_nmi", {"0", "1"}, {"-0.01", "1.01", "\"nan\""}},
      {"accept_step_deg", {"1e-300"}, {"0", "\"nan\""}},
      // Keys that take every value of their type.
      {"map_rows", {"0", "4294967295"}, {}},
      {"pose_iters", {"0", "4294967295"}, {}},
      {"pc_span", {"\"nan\"", "\"-inf\"", "-1e300"}, {}},
      {"pc_shrink", {"\"nan\"", "0", "-5"}, {}},
      {"refine_step", {"-1", "\"inf\""}, {}},
      {"accept_z", {"\"-inf\"", "-100"}, {}},
  };
  for (const Row& row : rows) {
    for (const char* v : row.inside) {
      // Each value gets a fresh record, so the rules that join two keys see the default partner.
      // That is why bp_fine stops just below 8, the default bp_coarse, and why three
      // nlpar_iterations are already too many.
      Settings s;
      std::string text = std::string("{\"") + row.key + "\":" + v + "}";
      EXPECT_EQ(apply_settings_json(s, text), ErrorCode::None) << text;
      // check_settings must agree with the verdict that apply_settings_json gave for the same
      // record.
      EXPECT_EQ(check_settings(s), ErrorCode::None) << text;
    }
    for (const char* v : row.outside) {
      Settings s;
      std::string text = std::string("{\"") + row.key + "\":" + v + "}";
      // The value converts to the key's type without trouble, so the range rule alone refuses it,
      // with BadSetting and not a conversion error.
      EXPECT_EQ(apply_settings_json(s, text), ErrorCode::BadSetting) << text;
      EXPECT_TRUE(settings_identical(s, kDefaultSettings)) << text;
    }
  }
}

TEST(SettingsJson, CrossKeyRulesJudgeTheRecordAfterTheChange) {
  // Two rules join keys: bp_fine must be below bp_coarse, and nlpar_radius times nlpar_iterations
  // may be at most 8. They are judged once after all members are applied, so
  // {"bp_fine":8,"bp_coarse":20} passes in either order even though 8 alone clashes with the
  // default. The last two rows need the product in more than 32 bits: 65536 x 65536 would wrap to
  // 0 and 4294967295 squared to 1, and both would look small enough.
  struct Case {
    const char* start;
    const char* change;
    bool accepted;
  } cases[] = {
      {"{}", R"({"bp_fine":8})", false},
      {"{}", R"({"bp_coarse":20,"bp_fine":8})", true},
      {"{}", R"({"bp_fine":8,"bp_coarse":20})", true},
      {"{}", R"({"bp_coarse":0.5})", false},
      {"{}", R"({"bp_fine":0.25,"bp_coarse":0.5})", true},
      {R"({"bp_coarse":20})", R"({"bp_fine":8})", true},  // judged against the current coarse
      {R"({"bp_coarse":20,"bp_fine":8})", R"({"bp_coarse":8})", false},
      {"{}", R"({"nlpar_radius":4})", true},
      {"{}", R"({"nlpar_radius":3,"nlpar_iterations":3})", false},
      {"{}", R"({"nlpar_radius":1,"nlpar_iterations":8})", true},
      {"{}", R"({"nlpar_iterations":3})", false},  // 3 x the default radius 3
      {R"({"nlpar_radius":2})", R"({"nlpar_iterations":4})", true},
      {"{}", R"({"nlpar_radius":65536,"nlpar_iterations":65536})", false},
      {"{}", R"({"nlpar_radius":4294967295,"nlpar_iterations":4294967295})", false},
  };
  for (const Case& c : cases) {
    Settings s;
    ASSERT_EQ(apply_settings_json(s, c.start), ErrorCode::None) << c.start;
    // The snapshot is taken after the start text, because a refused change must bring back that
    // state and not the defaults.
    Settings before = s;
    ErrorCode err = apply_settings_json(s, c.change);
    EXPECT_EQ(err, c.accepted ? ErrorCode::None : ErrorCode::BadSetting) << c.start << " then " << c.change;
    if (!c.accepted) EXPECT_TRUE(settings_identical(s, before)) << c.change;
  }
}

TEST(SettingsJson, EveryEnumerationRoundTripsByNameAndOrdinal) {
  size_t keys = 0;
  for (const SettingKey& key : kSettingKeys) {
    if (key.type != SettingType::Enum) continue;
    ++keys;
    const std::string k(key.name);
    for (size_t ord = 0; ord < key.enum_names.size(); ++ord) {
      const std::string name(key.enum_names[ord]);
      // The same entry as a quoted name, a bare ordinal and a quoted ordinal. All three must store
      // the same byte and be written back as the name.
      const std::string forms[] = {"\"" + name + "\"", std::to_string(ord), "\"" + std::to_string(ord) + "\""};
      for (const std::string& form : forms) {
        Settings s;
        std::string text = "{\"" + k + "\":" + form + "}";
        ASSERT_EQ(apply_settings_json(s, text), ErrorCode::None) << text;
        EXPECT_EQ(member(s, k), "\"" + name + "\"") << text;
        // Enumerations take one byte in the record, so the raw byte at the key's offset is the
        // ordinal. This ties the order of enum_names to the values of the C++ enumerators.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&s)[key.offset], ord) << text;
      }
    }
    Settings s;
    // The number of names is the first ordinal past the end. For method, whose last entry is pca
    // at 2, that is 3.
    std::string past = "{\"" + k + "\":" + std::to_string(key.enum_names.size()) + "}";
    EXPECT_EQ(apply_settings_json(s, past), ErrorCode::InvalidEnumTag) << past;
  }
  // Makes sure the loop really met the enumerations, as it would also pass if it skipped them all.
  EXPECT_EQ(keys, 8u);

  // The named enumerations and their converters agree with the key table.
  EXPECT_EQ(full_resolution_names()[3], "all");
  EXPECT_EQ(static_background_names()[2], "file");
  EXPECT_EQ(dynamic_background_names()[2], "divide");
  EXPECT_EQ(pc_vote_names()[1], "mean");
  EXPECT_EQ(phase_by_names()[1], "ncc");
  EXPECT_EQ(ipf_colors_names()[3], "perfect_rotation");
  EXPECT_EQ(index_method_names()[1], "dictionary");
  EXPECT_EQ(sweep_method_names()[0], "same");
  // Node 0 is the array itself, so its three elements are nodes 1 to 3.
  Result<JsonDocument> doc = parse_json(R"(["perfect_rotation","2",1])");
  ASSERT_TRUE(doc.ok());
  const auto& n = doc.value().nodes;
  EXPECT_EQ(ipf_colors_from_json(n[1]).value(), IpfColors::PerfectRotation);
  // The sweep list begins with "same", which pushes dictionary to ordinal 2, while the index
  // method list has it at 1. The two types must therefore not be converted into each other by
  // number.
  EXPECT_EQ(sweep_method_from_json(n[2]).value(), SweepMethod::Dictionary);
  EXPECT_EQ(index_method_from_json(n[3]).value(), IndexMethod::Dictionary);
  // pc_vote has no entry at 2, so a readable ordinal is refused as a tag, whereas the array in the
  // next check is the wrong kind of value altogether.
  EXPECT_EQ(pc_vote_from_json(n[2]).error(), ErrorCode::InvalidEnumTag);
  EXPECT_EQ(phase_by_from_json(n[0]).error(), ErrorCode::UnexpectedToken);
}

TEST(SettingsJson, EmptyObjectAndWholeChanges) {
  Settings s;
  // An object without members is a valid change that alters nothing, and blanks around it are
  // allowed.
  ASSERT_EQ(apply_settings_json(s, " {\n} "), ErrorCode::None);
  EXPECT_TRUE(settings_identical(s, kDefaultSettings));
  // A long valid prefix does not leak into the record when the last member fails.
  ASSERT_EQ(apply_settings_json(s, R"({"batch":7,"method":"pca","nlpar":true,"binning":2,"toy_rows":0})"),
            ErrorCode::BadSetting);
  EXPECT_TRUE(settings_identical(s, kDefaultSettings));
  ASSERT_EQ(apply_settings_json(s, R"({"batch":7,"method":"pca","nlpar":true,"binning":2})"), ErrorCode::None);
  EXPECT_EQ(s.batch, 7u);
  EXPECT_EQ(s.method, IndexMethod::Pca);
  EXPECT_TRUE(s.nlpar);
  EXPECT_EQ(s.binning, 2.0);
  // A later change starts from the current record, not the defaults.
  ASSERT_EQ(apply_settings_json(s, R"({"batch":8})"), ErrorCode::None);
  EXPECT_EQ(s.method, IndexMethod::Pca);
  EXPECT_EQ(s.batch, 8u);
}

}  // namespace
}  // namespace pm
