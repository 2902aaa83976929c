// TavikRecord's resources for the host build, from the same ids and texts as recorder.rc.
#include <winsim/module.h>

#include "recorder_resources.h"

namespace {
const WinsimStringResource strings[] = {
    {IDS_RECORDER_TITLE, RECORDER_TITLE_TEXT},
    {IDS_RECORDER_CLASS, RECORDER_CLASS_TEXT},
};
const UINT iconGroups[] = {IDI_RECORDER_ICON};
const WinsimModuleResources resources = {strings, 2, iconGroups, 1, 0, nullptr, 0};
}  // namespace

WINSIM_MODULE_RESOURCES
{
    return &resources;
}
