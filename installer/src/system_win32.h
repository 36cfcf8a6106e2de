// The Windows implementation of the System seam.
#pragma once

#include <memory>

#include "system.h"

namespace orvella {

std::unique_ptr<System> makeWin32System();

}  // namespace orvella
