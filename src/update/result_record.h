// The command-line check's output for a verified release: one compact JSON
// object with the keys in ascending order, "/" escaped inside strings, and a
// line break at the end.
#pragma once

#include <optional>
#include <string>

#include "update/update_types.h"

namespace kesh {

// {"current":..,"latest":..,"sha256":..,"signatureVerified":true,
//  "updateAvailable":..,"url":..} + "\n"; none if it cannot be serialised.
std::optional<std::string> resultRecordLine(const UpdateRelease& release);

}  // namespace kesh
