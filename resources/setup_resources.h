// Resource ids of TavikSetup, shared by the Windows resource script and the host build.
#pragma once

#define IDI_SETUP_ICON 107
