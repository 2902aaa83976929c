// Subscription to the firmware's "VTWMIEvent" instances. One thread owns the WMI connection and,
// once the query is accepted, only waits for the stop event; the sink runs on WMI's threads.
#include "logon/EventSubscription.h"

#include <objbase.h>
#include <wbemidl.h>

#include "common/Atomic.h"
#include "common/ComApartment.h"
#include "common/ComObject.h"
#include "common/ScopedHandle.h"
#include "common/ComWrappers.h"
#include "common/FirmwareInterface.h"
#include "common/PumpMessages.h"
#include "common/WmiIds.h"
#include "common/WorkerThread.h"
#include "logon/LogonState.h"

namespace {

// The sink of the notification query. WMI calls it on threads of the multithreaded apartment
// (through an unsecured-apartment stub); it only posts to the main window.
class CWMIEventSink final : public ComObject<CWMIEventSink, IWbemObjectSink, ids::IID_IWbemObjectSink> {
public:
    // On the process heap, with one reference for the caller; null when the heap is full.
    static CWMIEventSink* Create() { return New(); }

    // `long` rather than LONG: the platform headers declare these with the C type.
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override;
    HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR text, IWbemClassObject* object) override;

private:
    friend ComObject;
    CWMIEventSink() = default;
    ~CWMIEventSink() = default;
};

DWORD WINAPI EventSubscriptionThread(LPVOID parameter);

constexpr DWORD STOP_WAIT_MS = 5000;
// How long start-up waits for WMI to take the subscription. Right after boot or resume WMI may
// take far longer, or hang; the program then goes on, so that it still ends at sign-in and
// frees its single-instance guard, and a subscription that WMI takes later still delivers.
constexpr DWORD READY_WAIT_MS = 10000;

// The subscription's whole life on a thread whose COM library is initialised: security, the
// connection, the query and the wait for the stop. Returns whether the ready event was
// signalled (the query was accepted).
bool SubscribeUntilStopped(HANDLE readyEvent, HANDLE stopEvent)
{
    if (!InitializeComSecurity()) {
        return false;
    }

    ComPtr<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(ids::CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, ids::IID_IWbemLocator,
                                locator.ReceiveVoid()))) {
        return false;
    }
    ComPtr<IWbemServices> services;
    {
        ScopedBstr namespacePath(FIRMWARE_NAMESPACE);
        if (namespacePath.Get() == nullptr ||
            FAILED(locator->ConnectServer(namespacePath.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                          services.Receive()))) {
            return false;
        }
    }
    if (FAILED(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                 RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
        return false;
    }

    // WMI calls back through a stub in the unsecured apartment, never the sink itself.
    ComPtr<IUnsecuredApartment> apartment;
    ComPtr<CWMIEventSink> sink;
    ComPtr<IUnknown> stub;
    ComPtr<IWbemObjectSink> stubSink;
    bool accepted = false;
    if (SUCCEEDED(CoCreateInstance(ids::CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                                   ids::IID_IUnsecuredApartment, apartment.ReceiveVoid()))) {
        *sink.Receive() = CWMIEventSink::Create();
        if (sink) {
            if (SUCCEEDED(apartment->CreateObjectStub(sink.Get(), stub.Receive()))) {
                stub->QueryInterface(ids::IID_IWbemObjectSink, stubSink.ReceiveVoid());
            }
        }
    }
    if (stubSink) {
        ScopedBstr language(FIRMWARE_EVENT_QUERY_LANGUAGE);
        ScopedBstr query(FIRMWARE_EVENT_QUERY);
        accepted = language.Get() != nullptr && query.Get() != nullptr &&
                   SUCCEEDED(services->ExecNotificationQueryAsync(language.Get(), query.Get(), 0, nullptr,
                                                                  stubSink.Get()));
    }
    if (accepted) {
        SetEvent(readyEvent);
        WaitForSingleObject(stopEvent, INFINITE);
        services->CancelAsyncCall(stubSink.Get());
    }

    stubSink.Reset();
    stub.Reset();
    sink.Reset();
    apartment.Reset();
    services.Reset();
    locator.Reset();
    return accepted;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CWMIEventSink::Indicate(long count, IWbemClassObject** objects)
{
    if (objects == nullptr) {
        return WBEM_S_NO_ERROR;
    }
    for (long i = 0; i < count; ++i) {
        if (objects[i] == nullptr) {
            continue;
        }
        ScopedVariant value;
        ScopedBstr name(FIRMWARE_EVENT_ID_PROPERTY);
        LONG code = 0;
        // The code is read by the integer type the firmware reports it in, whatever its width.
        // An id that is no integer carries no code: its bytes could read as any key.
        if (name.Get() == nullptr || FAILED(objects[i]->Get(name.Get(), 0, &value.Get(), nullptr, nullptr)) ||
            !VariantInteger(value.Get(), code)) {
            continue;
        }
        HWND target = AtomicLoad(logon.eventTargetWindow);
        if (target != nullptr) {
            PostMessageW(target, WM_FIRMWARE_EVENT, 0, static_cast<LPARAM>(code));
        }
    }
    return WBEM_S_NO_ERROR;
}

HRESULT STDMETHODCALLTYPE CWMIEventSink::SetStatus(long, HRESULT, BSTR, IWbemClassObject*)
{
    return WBEM_S_NO_ERROR;
}

int StartEventSubscription()
{
    if (logon.subscriptionStopEvent != nullptr) {
        return 0;
    }
    AtomicStore(logon.eventTargetWindow, logon.mainWindow);
    ScopedHandle readyEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Without both events the thread could neither report nor be stopped: no subscription.
    if (!readyEvent.IsValid() || !stopEvent.IsValid()) {
        return 1;
    }
    logon.subscriptionReadyEvent = readyEvent.Release();
    logon.subscriptionStopEvent = stopEvent.Release();
    logon.subscriptionThread = CreateThread(nullptr, 0, EventSubscriptionThread, nullptr, 0, nullptr);
    if (logon.subscriptionThread == nullptr) {
        return 1;
    }
    // The window exists: a request to close sent meanwhile (an installer's restart manager) is
    // answered at once rather than after WMI.
    WaitAnsweringSentMessages(logon.subscriptionReadyEvent, READY_WAIT_MS);
    return 1;
}

int StopEventSubscription()
{
    // A thread that does not end in time (a call into WMI that never returns) ends with the
    // process. It may still wait on or set both events, so they stay open for it: closed, their
    // values could already name other objects when the call returns.
    bool threadEnded = true;
    if (logon.subscriptionStopEvent != nullptr) {
        if (logon.subscriptionThread != nullptr) {
            threadEnded = StopThreadWithin(logon.subscriptionThread, logon.subscriptionStopEvent, STOP_WAIT_MS) != FALSE;
            CloseHandle(logon.subscriptionThread);
            logon.subscriptionThread = nullptr;
        }
        if (threadEnded) {
            CloseHandle(logon.subscriptionStopEvent);
        }
        logon.subscriptionStopEvent = nullptr;
    }
    if (logon.subscriptionReadyEvent != nullptr) {
        if (threadEnded) {
            CloseHandle(logon.subscriptionReadyEvent);
        }
        logon.subscriptionReadyEvent = nullptr;
    }
    AtomicStore(logon.eventTargetWindow, nullptr);
    return 1;
}

namespace {

DWORD WINAPI EventSubscriptionThread(LPVOID)
{
    // Both events exist before the thread starts and outlive its waits.
    HANDLE readyEvent = logon.subscriptionReadyEvent;
    HANDLE stopEvent = logon.subscriptionStopEvent;
    bool ready = false;
    {
        ComApartment com;
        if (com.Joined()) {
            ready = SubscribeUntilStopped(readyEvent, stopEvent);
        }
    }
    if (!ready) {
        SetEvent(readyEvent);
    }
    return 0;
}

}  // namespace
