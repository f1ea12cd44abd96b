// KeyBindingStore on GIO's GSettings: schemas looked up in the default schema
// source first, so a schema or key that is not installed reads as absent
// instead of aborting the process; one GSettings object per place, kept.
#pragma once

#include <memory>

#include "app/gnome_volume_keys.h"

namespace kesh {

std::unique_ptr<KeyBindingStore> makeGSettingsKeyStore();

}  // namespace kesh
