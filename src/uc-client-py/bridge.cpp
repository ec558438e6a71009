// The bridge is a template (bridge.hpp); this unit checks that the header
// stands on its own.
#include "uc-client-py/bridge.hpp"
