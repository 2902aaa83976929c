// Display settings of the primary display: the panel has one native resolution, shown in any of
// the four orientations; a quarter turn needs width and height swapped, as on Windows.
#include "state.h"

#include <winsim/sim_display.h>

#include <cstddef>
#include <cstring>

namespace winsim {

namespace {

constexpr WCHAR PRIMARY_DISPLAY[] = L"\\\\.\\DISPLAY1";
constexpr WCHAR ADAPTER_NAME[] = L"winsim display";
// What a record must hold at least: everything up to the display frequency.
constexpr size_t MINIMUM_RECORD = offsetof(DEVMODEW, dmICMMethod);

bool IsPrimary(LPCWSTR deviceName)
{
    return deviceName == nullptr || Lower(deviceName) == Lower(PRIMARY_DISPLAY);
}

// The panel's landscape resolution, whatever the current orientation.
void NativeSize(DWORD& width, DWORD& height)
{
    const Machine::Display& display = M().display;
    bool quarterTurned = (display.orientation % 2) != 0;
    width = quarterTurned ? display.height : display.width;
    height = quarterTurned ? display.width : display.height;
}

void FillRecord(DEVMODEW& mode)
{
    const Machine::Display& display = M().display;
    std::memset(mode.dmDeviceName, 0, sizeof(mode.dmDeviceName));
    std::wmemcpy(mode.dmDeviceName, ADAPTER_NAME, std::wcslen(ADAPTER_NAME));
    mode.dmSpecVersion = DM_SPECVERSION;
    mode.dmDriverVersion = 0;
    mode.dmDriverExtra = 0;
    mode.dmFields = DM_POSITION | DM_DISPLAYORIENTATION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT |
                    DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
    mode.dmPosition = POINTL{0, 0};
    mode.dmDisplayOrientation = display.orientation;
    mode.dmDisplayFixedOutput = 0;
    mode.dmBitsPerPel = display.bitsPerPel;
    mode.dmPelsWidth = display.width;
    mode.dmPelsHeight = display.height;
    mode.dmDisplayFlags = 0;
    mode.dmDisplayFrequency = display.frequency;
}

std::string Text(long value) { return std::to_string(value); }

LONG Reject(LONG result, const DEVMODEW& mode)
{
    M().journal.Add("display rejected", {{"result", Text(result)},
                                         {"fields", Text(static_cast<long>(mode.dmFields))},
                                         {"width", Text(static_cast<long>(mode.dmPelsWidth))},
                                         {"height", Text(static_cast<long>(mode.dmPelsHeight))},
                                         {"orientation", Text(static_cast<long>(mode.dmDisplayOrientation))}});
    return result;
}

}  // namespace

}  // namespace winsim

using namespace winsim;

extern "C" {

BOOL WINAPI EnumDisplaySettingsExW(LPCWSTR deviceName, DWORD modeNumber, DEVMODEW* mode, DWORD)
{
    if (mode == nullptr || mode->dmSize < MINIMUM_RECORD || !IsPrimary(deviceName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (M().ShouldFail("EnumDisplaySettingsExW")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (modeNumber == ENUM_CURRENT_SETTINGS || modeNumber == ENUM_REGISTRY_SETTINGS) {
        FillRecord(*mode);
        return TRUE;
    }
    // The one mode of the panel: its native resolution, landscape.
    if (modeNumber == 0) {
        FillRecord(*mode);
        NativeSize(mode->dmPelsWidth, mode->dmPelsHeight);
        mode->dmDisplayOrientation = DMDO_DEFAULT;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL WINAPI EnumDisplaySettingsW(LPCWSTR deviceName, DWORD modeNumber, DEVMODEW* mode)
{
    return EnumDisplaySettingsExW(deviceName, modeNumber, mode, 0);
}

LONG WINAPI ChangeDisplaySettingsExW(LPCWSTR deviceName, DEVMODEW* mode, HWND window, DWORD flags, LPVOID parameter)
{
    if (!IsPrimary(deviceName) || window != nullptr || parameter != nullptr) {
        return DISP_CHANGE_BADPARAM;
    }
    if (mode == nullptr) {
        // Back to the mode stored in the registry, which is the current one here.
        return DISP_CHANGE_SUCCESSFUL;
    }
    if (mode->dmSize < MINIMUM_RECORD) {
        return DISP_CHANGE_BADPARAM;
    }
    if ((flags & CDS_GLOBAL) != 0 && (flags & CDS_UPDATEREGISTRY) == 0) {
        return Reject(DISP_CHANGE_BADFLAGS, *mode);
    }
    TakeTime("ChangeDisplaySettingsExW");
    if (M().ShouldFail("ChangeDisplaySettingsExW")) {
        return Reject(DISP_CHANGE_FAILED, *mode);
    }
    Machine::Display next = M().display;
    if ((mode->dmFields & DM_PELSWIDTH) != 0) {
        next.width = mode->dmPelsWidth;
    }
    if ((mode->dmFields & DM_PELSHEIGHT) != 0) {
        next.height = mode->dmPelsHeight;
    }
    if ((mode->dmFields & DM_DISPLAYORIENTATION) != 0) {
        next.orientation = mode->dmDisplayOrientation;
    }
    if ((mode->dmFields & DM_BITSPERPEL) != 0) {
        next.bitsPerPel = mode->dmBitsPerPel;
    }
    if ((mode->dmFields & DM_DISPLAYFREQUENCY) != 0) {
        next.frequency = mode->dmDisplayFrequency;
    }
    DWORD nativeWidth = 0;
    DWORD nativeHeight = 0;
    NativeSize(nativeWidth, nativeHeight);
    bool quarterTurned = (next.orientation % 2) != 0;
    bool sizeFits = quarterTurned ? (next.width == nativeHeight && next.height == nativeWidth)
                                  : (next.width == nativeWidth && next.height == nativeHeight);
    if (next.orientation > DMDO_270 || !sizeFits || next.bitsPerPel != M().display.bitsPerPel ||
        next.frequency != M().display.frequency) {
        return Reject(DISP_CHANGE_BADMODE, *mode);
    }
    if ((flags & CDS_TEST) != 0) {
        return DISP_CHANGE_SUCCESSFUL;
    }
    const LONG storedAnswer = StoredChangeAnswerOf(M());
    if ((flags & CDS_UPDATEREGISTRY) != 0 && storedAnswer != DISP_CHANGE_SUCCESSFUL) {
        // No mode changes now: no WM_DISPLAYCHANGE, and the journal records no new mode.
        return Reject(storedAnswer, *mode);
    }
    M().display = next;
    M().journal.Add("display", {{"width", std::to_string(next.width)},
                                {"height", std::to_string(next.height)},
                                {"orientation", std::to_string(next.orientation)},
                                {"flags", std::to_string(flags)}});
    // Every top-level window hears of the new mode before the call returns.
    const LPARAM size = static_cast<LPARAM>(((next.height & 0xFFFF) << 16) | (next.width & 0xFFFF));
    SendToEveryTopLevelWindow(WM_DISPLAYCHANGE, next.bitsPerPel, size);
    return DISP_CHANGE_SUCCESSFUL;
}

LONG WINAPI ChangeDisplaySettingsW(DEVMODEW* mode, DWORD flags)
{
    return ChangeDisplaySettingsExW(nullptr, mode, nullptr, flags, nullptr);
}

}  // extern "C"
