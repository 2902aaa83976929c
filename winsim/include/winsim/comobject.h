// Base for the COM objects that winsim's platform areas hand to the programs. Each object counts
// against the process that created it until its last reference is released, so tests can assert
// that a program released everything it obtained.
#pragma once
#include <winsim/sim.h>

#include <atomic>

namespace winsim {

extern const IID IID_IUnknown_Sim;

// The count of `owner`'s live objects named by the string literal `name`; the slot stays valid
// as long as the process. A report's objects come and go a hundred times a second.
int& ComObjectCount(Process& owner, const char* name);
void CountComObject(Process& owner, const char* name, int delta);

template <typename Interface>
class SimObject : public Interface {
public:
    SimObject(const char* name, const IID& interfaceId)
        : owner_(&CurrentProcess()), count_(&ComObjectCount(*owner_, name)), interfaceId_(interfaceId)
    {
        ++*count_;
    }
    virtual ~SimObject() = default;
    SimObject(const SimObject&) = delete;
    SimObject& operator=(const SimObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = Cast(riid);
        if (*object == nullptr) {
            return E_NOINTERFACE;
        }
        static_cast<IUnknown*>(*object)->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG remaining = --references_;
        if (remaining == 0) {
            --*count_;
            delete this;
        }
        return remaining;
    }

    ULONG References() const { return references_; }
    Process& Owner() const { return *owner_; }

protected:
    // Further interfaces that a derived object answers to.
    virtual void* Cast(REFIID riid)
    {
        if (riid == IID_IUnknown_Sim || riid == interfaceId_) {
            return static_cast<Interface*>(this);
        }
        return nullptr;
    }

private:
    Process* owner_;
    int* count_;   // the owner's count of live objects of this interface
    IID interfaceId_;
    std::atomic<ULONG> references_{1};
};

}  // namespace winsim
