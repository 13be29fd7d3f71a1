// The Settings as one JSON object: written whole (all 92 keys in
// declaration order, compact) and read as any subset of keys, all or
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/json_reader.h"
#include "engine/settings.h"

namespace pm {

// The settings object of `settings`: every key once, in order, doubles in
// their shortest form (non-finite ones as quoted strings), enumerations by
// name. Fails only with OutOfMemory.
Result<std::string> settings_to_json(const Settings& settings);

// Applies the JSON object `text` to `settings`: parses it whole, converts
// every member onto a copy of the current record, checks the copy, and only
// then replaces the record. On any failure `settings` is left untouched and
// the error is returned (SyntaxError, UnexpectedEndOfInput, DuplicateField,
// ExpectedObject, UnknownSetting, UnexpectedToken, InvalidNumber, Overflow,
// InvalidCharacter, InvalidEnumTag, BadSetting, OutOfMemory).
ErrorCode apply_settings_json(Settings& settings, std::string_view text);

// One converter per enumeration: a name, or an ordinal as a number or a
// string that names a value.
Result<FullResolution> full_resolution_from_json(const JsonNode& value);
Result<StaticBackgroundMode> static_background_from_json(const JsonNode& value);
Result<DynamicBackgroundMode> dynamic_background_from_json(const JsonNode& value);
Result<PcVote> pc_vote_from_json(const JsonNode& value);
Result<PhaseBy> phase_by_from_json(const JsonNode& value);
Result<IpfColors> ipf_colors_from_json(const JsonNode& value);
Result<IndexMethod> index_method_from_json(const JsonNode& value);
Result<SweepMethod> sweep_method_from_json(const JsonNode& value);

}  // namespace pm
