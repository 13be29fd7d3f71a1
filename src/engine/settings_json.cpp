/*
 * Turns the Settings record into JSON text and back, with kSettingKeys supplying the name, type
 * and offset of a member in both directions. Writing walks the table in order; reading walks the
 * parsed nodes in text order and looks each name up. Converted values collect in a copy, which
 * replaces the caller's record only after check_settings accepts it. The converters at the end
 * give single enumeration values the same name handling.
 */
#include "engine/settings_json.h"

#include <cstring>
#include <limits>
#include <new>

#include "engine/json_convert.h"
#include "engine/json_writer.h"

namespace pm {
namespace {

unsigned char* field_of(Settings& s, const SettingKey& key) {
  return reinterpret_cast<unsigned char*>(&s) + key.offset;
}
const unsigned char* field_of(const Settings& s, const SettingKey& key) {
  return reinterpret_cast<const unsigned char*>(&s) + key.offset;
}

void write_value(std::string& out, const Settings& s, const SettingKey& key) {
  const unsigned char* p = field_of(s, key);
  switch (key.type) {
    case SettingType::Double: {
      double v;
      std::memcpy(&v, p, sizeof v);
      append_json_double(out, v);
      break;
    }
    case SettingType::U32: {
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      append_json_uint(out, v);
      break;
    }
    case SettingType::I32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      append_json_int(out, v);
      break;
    }
    case SettingType::Bool:
      out += *p ? "true" : "false";
      break;
    case SettingType::Enum:
      // A byte past the last name is written as "?" rather than used as an index; check_settings
      // would refuse such a record.
      append_json_string(out, *p < key.enum_names.size() ? key.enum_names[*p] : std::string_view{"?"});
      break;
  }
}

// Converts `value` by the key's type and stores it into `s`.
ErrorCode convert_into(Settings& s, const SettingKey& key, const JsonNode& value) {
  // The field is written only after its conversion succeeds. Key ranges are not tested here:
  // binning 100 converts and is refused later by check_settings.
  unsigned char* p = field_of(s, key);
  switch (key.type) {
    case SettingType::Bool: {
      // Only the JSON literals count: 0, 1 and a quoted "true" are refused.
      if (value.kind != JsonKind::True && value.kind != JsonKind::False) return ErrorCode::UnexpectedToken;
      bool v = value.kind == JsonKind::True;
      std::memcpy(p, &v, sizeof v);
      return ErrorCode::None;
    }
    case SettingType::Double: {
      Result<double> v = json_to_double(value);
      if (!v.ok()) return v.error();
      std::memcpy(p, &v.value(), sizeof(double));
      return ErrorCode::None;
    }
    case SettingType::U32: {
      // The limits are those of the member's type, so that the narrowing cast below keeps the
      // value.
      Result<int64_t> v = json_to_integer(value, 0, std::numeric_limits<uint32_t>::max());
      if (!v.ok()) return v.error();
      auto u = static_cast<uint32_t>(v.value());
      std::memcpy(p, &u, sizeof u);
      return ErrorCode::None;
    }
    case SettingType::I32: {
      Result<int64_t> v = json_to_integer(value, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max());
      if (!v.ok()) return v.error();
      auto i = static_cast<int32_t>(v.value());
      std::memcpy(p, &i, sizeof i);
      return ErrorCode::None;
    }
    case SettingType::Enum: {
      Result<uint8_t> v = json_to_enum(value, key.enum_names);
      if (!v.ok()) return v.error();
      *p = v.value();
      return ErrorCode::None;
    }
  }
  return ErrorCode::UnexpectedToken;
}

// The caller must pair E with its own list, since the position of the name becomes the enumerator.
template <class E>
Result<E> enum_from_json(const JsonNode& value, std::span<const std::string_view> names) {
  Result<uint8_t> v = json_to_enum(value, names);
  if (!v.ok()) return v.error();
  return static_cast<E>(v.value());
}

}  // namespace

// Growing the string may throw, and the catch turns that into an error code for the caller.
Result<std::string> settings_to_json(const Settings& settings) {
  try {
    std::string out;
    out.reserve(2048);
    out.push_back('{');
    bool first = true;
    for (const SettingKey& key : kSettingKeys) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key.name);
      out.push_back(':');
      write_value(out, settings, key);
    }
    out.push_back('}');
    out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

ErrorCode apply_settings_json(Settings& settings, std::string_view text) {
  Result<JsonDocument> parsed = parse_json(text);
  if (!parsed.ok()) return parsed.error();
  const std::vector<JsonNode>& nodes = parsed.value().nodes;
  if (nodes.empty() || nodes[0].kind != JsonKind::Object) return ErrorCode::ExpectedObject;

  Settings next = settings;
  // Node 0 is the object and its members follow as key and value pairs. For
  // {"binning":2,"clahe":true} the keys are nodes 1 and 3, the values 2 and 4, and the object's
  // end is 5.
  size_t i = 1;
  while (i < nodes[0].end) {
    const JsonNode& key = nodes[i];
    const JsonNode& value = nodes[i + 1];
    const SettingKey* setting = find_setting(key.text);
    if (!setting) return ErrorCode::UnknownSetting;
    PM_TRY(convert_into(next, *setting, value));
    // The value's end is the index after its whole subtree, so this step lands on the next key.
    i = value.end;
  }
  // Checked once after the last member, so keys tied by a rule can change together in any order.
  // From the defaults 1 and 8, bp_fine 10 followed by bp_coarse 20 passes, though a check between
  // the two would fail.
  PM_TRY(check_settings(next));
  settings = next;
  return ErrorCode::None;
}

Result<FullResolution> full_resolution_from_json(const JsonNode& v) {
  return enum_from_json<FullResolution>(v, full_resolution_names());
}
Result<StaticBackgroundMode> static_background_from_json(const JsonNode& v) {
  return enum_from_json<StaticBackgroundMode>(v, static_background_names());
}
Result<DynamicBackgroundMode> dynamic_background_from_json(const JsonNode& v) {
  return enum_from_json<DynamicBackgroundMode>(v, dynamic_background_names());
}
Result<PcVote> pc_vote_from_json(const JsonNode& v) { return enum_from_json<PcVote>(v, pc_vote_names()); }
Result<PhaseBy> phase_by_from_json(const JsonNode& v) { return enum_from_json<PhaseBy>(v, phase_by_names()); }
Result<IpfColors> ipf_colors_from_json(const JsonNode& v) {
  return enum_from_json<IpfColors>(v, ipf_colors_names());
}
Result<IndexMethod> index_method_from_json(const JsonNode& v) {
  return enum_from_json<IndexMethod>(v, index_method_names());
}
Result<SweepMethod> sweep_method_from_json(const JsonNode& v) {
  return enum_from_json<SweepMethod>(v, sweep_method_names());
}

}  // namespace pm
