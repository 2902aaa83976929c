// winsim: how the primary display's driver answers mode changes, as tests shape it.
//
// A valid change that is to be stored (CDS_UPDATEREGISTRY) answers StoredChangeAnswerOf(machine):
// DISP_CHANGE_SUCCESSFUL (the default); DISP_CHANGE_RESTART, the mode takes effect only after a
// restart of Windows, so the display stays as it is; or DISP_CHANGE_NOTUPDATED, the mode could
// not be stored and is not set either. Either way no WM_DISPLAYCHANGE is sent, and the journal
// has "display rejected result=<answer> ...", never "display".
#pragma once
#include <windows.h>
#include <winsim/sim.h>

namespace winsim {

struct DisplayDriver {
    LONG storedChangeAnswer = DISP_CHANGE_SUCCESSFUL;
};

inline LONG& StoredChangeAnswerOf(Machine& machine)
{
    return machine.extensions.Get<DisplayDriver>().storedChangeAnswer;
}

}  // namespace winsim
