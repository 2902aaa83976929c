// TavikSetup's resources for the host build, from the same ids as setup.rc.
#include <winsim/module.h>

#include "setup_resources.h"

namespace {
const UINT iconGroups[] = {IDI_SETUP_ICON};
const WinsimModuleResources resources = {nullptr, 0, iconGroups, 1, 0, nullptr, 0};
}  // namespace

WINSIM_MODULE_RESOURCES
{
    return &resources;
}
