// The firmware's hotkey events over WMI: a thread that holds an asynchronous notification query
// whose sink posts WM_FIRMWARE_EVENT to the main window.
#pragma once
#include <windows.h>
#include <wbemidl.h>

// Starts the subscription thread and returns once the subscription is active or has failed.
// 0 when it was already started, else 1.
int StartEventSubscription();
// Ends the subscription (waiting at most 5000 ms for its thread); safe without a start. Returns 1.
int StopEventSubscription();
DWORD WINAPI EventSubscriptionThread(LPVOID parameter);

// The sink of the notification query. WMI calls it on threads of the multithreaded apartment
// (through an unsecured-apartment stub); it only posts to the main window.
class CWMIEventSink final : public IWbemObjectSink {
public:
    // On the process heap, with one reference for the caller; null when the heap is full.
    static CWMIEventSink* Create();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // `long` rather than LONG: the platform headers declare these with the C type.
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override;
    HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR text, IWbemClassObject* object) override;

private:
    CWMIEventSink() = default;
    ~CWMIEventSink() = default;
    CWMIEventSink(const CWMIEventSink&) = delete;
    CWMIEventSink& operator=(const CWMIEventSink&) = delete;

    LONG refCount = 1;
};
