// Decoding the settings file from its text; no files, no log.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "config/settings.hpp"

namespace kestrum::config {

// The settings file: one JSON value from the start of `content` (the rest is
// ignored), validated whole before anything is stored in `config`. Keys match
// exactly, else under simple case folding; null leaves a field (empties the
// list); a wrong type leaves the field, and the first such fault is returned
// once everything else is decoded. Repeated records merge member by member.
MaybeError decodeSettings(std::string_view content, Config& config);

}  // namespace kestrum::config
