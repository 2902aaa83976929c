// The IUnknown of the programs' COM sinks: one interface, a reference count that any thread may
// change, and a home on the process heap. A sink derives from ComObject<Sink, Interface, id of
// Interface>, is final, keeps its constructor and destructor private with its base as a friend,
// and makes itself in its own Create through New, which hands the one reference to the caller.
#pragma once
#include <windows.h>

#include <new>

#include "common/WmiIds.h"  // ids::IID_IUnknown

template <typename Object, typename Interface, const GUID& interfaceId>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) final
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, interfaceId) || IsEqualIID(riid, ids::IID_IUnknown)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() final { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

    ULONG STDMETHODCALLTYPE Release() final
    {
        LONG remaining = InterlockedDecrement(&refCount_);
        if (remaining == 0) {
            Object* object = static_cast<Object*>(this);
            object->~Object();
            HeapFree(GetProcessHeap(), 0, object);
        }
        return static_cast<ULONG>(remaining);
    }

protected:
    ComObject() = default;
    ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // A new object on the process heap with one reference, the caller's; null when the heap is
    // full.
    template <typename... Arguments>
    static Object* New(Arguments... arguments)
    {
        void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(Object));
        return memory != nullptr ? new (memory) Object(arguments...) : nullptr;
    }

private:
    LONG refCount_ = 1;
};
