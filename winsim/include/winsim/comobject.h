// Base for the COM objects that winsim's platform areas hand to the programs. Each object counts
// against the process that created it until its last reference is released, so tests can assert
// that a program released everything it obtained.
#pragma once
#include <winsim/sim.h>

#include <atomic>

namespace winsim {

extern const IID IID_IUnknown_Sim;

// `name` is looked up without a copy: a report's objects come and go a hundred times a second.
void CountComObject(Process& owner, const char* name, int delta);

template <typename Interface>
class SimObject : public Interface {
public:
    SimObject(const char* name, const IID& interfaceId)
        : owner_(&CurrentProcess()), name_(name), interfaceId_(interfaceId)
    {
        CountComObject(*owner_, name_, +1);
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
            CountComObject(*owner_, name_, -1);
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
    const char* name_;   // a string literal: the interface's name
    IID interfaceId_;
    std::atomic<ULONG> references_{1};
};

}  // namespace winsim
