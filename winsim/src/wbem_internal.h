// WMI inside winsim: class definitions, class objects, and the machine's WMI state, shared by
// wbem.cpp (the client interfaces, subscriptions and deliveries) and wbem_firmware.cpp (what the
// firmware declares and does).
#pragma once
#include <winsim/comobject.h>
#include <winsim/firmware.h>
#include <winsim/wbem.h>

#include "state.h"

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim::wbem {

extern const IID IID_IWbemClassObject_Sim;
extern const IID IID_IWbemObjectSink_Sim;

struct PropertyDef {
    std::wstring name;
    CIMTYPE type = CIM_SINT32;
};

struct ClassDef;
using ClassRef = std::shared_ptr<const ClassDef>;

struct MethodDef {
    std::wstring name;
    ClassRef in;    // null when the method takes no inputs
    ClassRef out;   // null when it returns no outputs
};

struct ClassDef {
    std::wstring name;        // "__PARAMETERS" for method signatures
    std::wstring methodOf;    // signatures: "Class.method", so that ExecMethod can check its input
    bool isEvent = false;
    std::vector<PropertyDef> properties;
    std::vector<MethodDef> methods;

    const PropertyDef* Property(const std::wstring& name) const;
    const MethodDef* Method(const std::wstring& name) const;
};

// A property value as an object holds it: VT_NULL until set, else VT_I4, VT_BOOL or VT_BSTR
// (kept as text here, so an object's strings are BSTRs only once a caller asks for them).
struct Value {
    VARTYPE vt = VT_NULL;
    LONG number = 0;
    std::wstring text;
};

// A class definition or an instance.
class WbemObject : public SimObject<IWbemClassObject> {
public:
    WbemObject(ClassRef definition, bool isClass);
    ~WbemObject() override;
    // The object behind an interface pointer, when it is one of ours.
    static WbemObject* Of(IWbemClassObject* object);

    const ClassDef& Definition() const { return *definition_; }
    const ClassRef& DefinitionRef() const { return definition_; }
    bool IsClass() const { return isClass_; }
    // The value of a declared property; null for an undeclared one.
    const Value* Find(const std::wstring& name) const;
    void Set(const std::wstring& name, Value value);

    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) override;
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                                  long* plFlavor) override;
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE Type) override;
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) override;
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, long lFlags, VARIANT* pQualifierVal,
                                       SAFEARRAY** pNames) override;
    HRESULT STDMETHODCALLTYPE BeginEnumeration(long lEnumFlags) override;
    HRESULT STDMETHODCALLTYPE Next(long lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                   long* plFlavor) override;
    HRESULT STDMETHODCALLTYPE EndEnumeration() override;
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) override;
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) override;
    HRESULT STDMETHODCALLTYPE GetObjectText(long lFlags, BSTR* pstrObjectText) override;
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long lFlags, IWbemClassObject** ppNewClass) override;
    HRESULT STDMETHODCALLTYPE SpawnInstance(long lFlags, IWbemClassObject** ppNewInstance) override;
    HRESULT STDMETHODCALLTYPE CompareTo(long lFlags, IWbemClassObject* pCompareTo) override;
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) override;
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) override;
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, long lFlags, IWbemClassObject** ppInSignature,
                                        IWbemClassObject** ppOutSignature) override;
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, long lFlags, IWbemClassObject* pInSignature,
                                        IWbemClassObject* pOutSignature) override;
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) override;
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long lEnumFlags) override;
    HRESULT STDMETHODCALLTYPE NextMethod(long lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                                         IWbemClassObject** ppOutSignature) override;
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override;
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) override;
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) override;

private:
    ClassRef definition_;
    bool isClass_;
    std::vector<Value> values_;   // parallel to the definition's properties
};

// An object path: "Class" or "Class.Key=\"value\"" / "Class.Key=number".
struct ObjectPath {
    std::wstring className;
    std::wstring keyName;     // empty for a class path
    std::wstring keyValue;    // unescaped
};
// False when the text is not a well-formed path.
bool ParseObjectPath(const std::wstring& text, ObjectPath& path);

// --- The firmware (wbem_firmware.cpp) --------------------------------------------------------

bool NamespaceExists(const std::wstring& resource);
// The current definition of a class of "\\.\root\wmi", or null when it is absent.
ClassRef FindClass(const std::wstring& name);
// GetObject of an instance path; WBEM_E_NOT_FOUND for an unknown instance.
HRESULT GetInstance(const ObjectPath& path, IWbemClassObject** object);
// Runs a method of the instance at `path` with the input object (may be null); on success
// *outParams (when not null) receives the output object.
HRESULT ExecuteMethod(const ObjectPath& path, const std::wstring& method, WbemObject* inParams,
                      IWbemClassObject** outParams);

// --- Subscriptions (wbem.cpp) ------------------------------------------------------------------

// The objects of one delivery, made on the delivering thread.
using EventIds = std::vector<firmware::EventObject>;
// Starts one delivery to every active subscription whose query selects `eventClass`; returns
// how many were started. With `hold`, the deliveries wait for ReleaseHeld().
int Deliver(const std::wstring& eventClass, const EventIds& ids, bool hold);
int ReleaseHeld();
int CountSubscriptions(const Process* process);
// An event object of the firmware's event class (wbem_firmware.cpp).
IWbemClassObject* NewEventObject(const firmware::EventObject& event);

// The machine's WMI state.
struct Subscription {
    Process* process = nullptr;
    const void* services = nullptr;   // identity of the services object; null once it is gone
    IWbemObjectSink* sink = nullptr;   // holds a reference while active
    std::wstring query;
    std::wstring eventClass;
    bool active = false;
};

struct HeldDelivery {
    Process* process = nullptr;
    IWbemObjectSink* sink = nullptr;   // holds a reference
    std::wstring eventClass;
    EventIds ids;
};

struct State {
    firmware::Settings settings;
    std::map<LONG, LONG> devices{{firmware::DEVICE_ROTATION_GUARD, 1}, {firmware::DEVICE_ROTATION_LOCK, 0}};
    std::vector<Subscription> subscriptions;
    std::vector<HeldDelivery> held;
    // Objects of ours, by the interface pointer that programs hold: what ExecMethod accepts as
    // input and what counts as an unsecured-apartment stub. (A program's own objects carry no
    // type information that could tell them apart.)
    std::map<const void*, WbemObject*> objects;
    std::set<const void*> stubs;
};

State& WmiState();

bool EqualsNoCase(const std::wstring& a, const std::wstring& b);

}  // namespace winsim::wbem
