// Minimal pages for the configured windows until the web front end is built
// into the program: the main window says what this build is; the others are
// empty and transparent.
#pragma once

#include <memory>

#include "desktop/asset_source.h"

namespace omvi::app {

std::shared_ptr<const desktop::AssetSource> placeholder_pages();

}  // namespace omvi::app
