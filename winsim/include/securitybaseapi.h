// winsim's stand-in for the Windows SDK header of the security functions (SIDs, access-control
// lists, security descriptors).
#pragma once
#include <winsim/security.h>
