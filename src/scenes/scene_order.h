// The order of scene titles in the menu: an ICU collator for the user's locale,
// case-insensitive (secondary strength), with runs of digits compared by value.
#pragma once

#include "scenes/scene_types.h"

#include <string>
#include <vector>

namespace kesh {

// The ICU locale id for collation from LC_ALL, LC_COLLATE or LANG (the first one
// set), e.g. "de_DE.UTF-8" gives "de_DE"; "C", "POSIX" and nothing give the root.
std::string collationLocaleFromEnvironment();

// Sorts `entries` by title for `localeID`. Titles the collator finds equal are
// ordered by code points, and identical titles keep their order.
void sortByTitle(std::vector<SceneEntry>& entries, const std::string& localeID);

}  // namespace kesh
