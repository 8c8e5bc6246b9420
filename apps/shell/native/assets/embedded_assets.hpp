// The front end's files compiled into this program (generated at build time from the
// front end's build output).
#pragma once

#include "qvnimbrel/desktop/app_assets.hpp"

namespace qvn::shell {

const desktop::AssetTable& embedded_assets();

}  // namespace qvn::shell
