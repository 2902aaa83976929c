// One accelerometer report, read as the agent classifies it. The recorder reads its reports
// through the same helper, so that what it writes is what the agent would have seen.
#pragma once
#include <windows.h>
#include <sensorsapi.h>

// Reads component `axis` (0 X, 1 Y, 2 Z, in g) of `report`: drivers deliver single precision
// (VT_R4), and a component in double precision is narrowed to the same single-precision value,
// so both classify alike. On success `*component` is set and `*floating` (when not null) says
// whether the value came as one of those two types. Takes no lock and allocates nothing.
HRESULT ReadAccelerationComponent(ISensorDataReport* report, int axis, float* component, BOOL* floating);
