// The tablet firmware as WMI shows it: the management class "VantorManagement" with its one
// instance and two methods, the event class "VTWMIEvent", the devices' values, and the test API
// of winsim/firmware.h.
#include "wbem_internal.h"

namespace winsim::wbem {

namespace {

constexpr WCHAR MANAGEMENT_CLASS[] = L"VantorManagement";
constexpr WCHAR EVENT_CLASS[] = L"VTWMIEvent";
constexpr WCHAR INSTANCE_KEY[] = L"InstanceName";
constexpr WCHAR INSTANCE_NAME[] = L"ACPI\\PNP0C14\\VANTORWMI_0";

struct MethodPlan {
    const WCHAR* name;
    std::vector<std::wstring> inputs;
    std::vector<std::wstring> outputs;
};

const std::vector<MethodPlan>& Methods()
{
    static const std::vector<MethodPlan> methods = {
        {L"device_ctrl", {L"device_id", L"ctrl_param"}, {}},
        {L"device_status", {L"device_id"}, {L"ctrl_param"}},
    };
    return methods;
}

// A method signature with the parameters that the settings leave present; null when none is.
ClassRef Signature(const std::wstring& method, const std::vector<std::wstring>& names,
                   const std::set<std::pair<std::wstring, std::wstring>>& absent)
{
    auto signature = std::make_shared<ClassDef>();
    signature->name = L"__PARAMETERS";
    signature->methodOf = std::wstring(MANAGEMENT_CLASS) + L"." + method;
    for (const auto& name : names) {
        if (absent.count({method, name}) == 0) {
            signature->properties.push_back({name, CIM_SINT32});
        }
    }
    return signature->properties.empty() ? nullptr : signature;
}

ClassRef ManagementClass()
{
    const firmware::Settings& settings = WmiState().settings;
    auto definition = std::make_shared<ClassDef>();
    definition->name = MANAGEMENT_CLASS;
    definition->properties = {{INSTANCE_KEY, CIM_STRING}, {L"Active", CIM_BOOLEAN}};
    for (const auto& plan : Methods()) {
        if (settings.absentMethods.count(plan.name) != 0) {
            continue;
        }
        definition->methods.push_back({plan.name, Signature(plan.name, plan.inputs, settings.absentInputs),
                                       Signature(plan.name, plan.outputs, settings.absentOutputs)});
    }
    return definition;
}

// The event class, with "EventID" of `type` or without it.
ClassRef EventClass(std::optional<CIMTYPE> eventIdType)
{
    auto definition = std::make_shared<ClassDef>();
    definition->name = EVENT_CLASS;
    definition->isEvent = true;
    if (eventIdType) {
        definition->properties = {{L"EventID", *eventIdType}};
    }
    return definition;
}

bool IsFirmwareInstance(const ObjectPath& path)
{
    return EqualsNoCase(path.className, MANAGEMENT_CLASS) && EqualsNoCase(path.keyName, INSTANCE_KEY) &&
           EqualsNoCase(path.keyValue, INSTANCE_NAME);
}

}  // namespace

bool NamespaceExists(const std::wstring& resource)
{
    return WmiState().settings.namespacePresent &&
           (EqualsNoCase(resource, L"\\\\.\\root\\wmi") || EqualsNoCase(resource, L"root\\wmi"));
}

ClassRef FindClass(const std::wstring& name)
{
    const firmware::Settings& settings = WmiState().settings;
    if (settings.classPresent && EqualsNoCase(name, MANAGEMENT_CLASS)) {
        return ManagementClass();
    }
    if (settings.eventClassPresent && EqualsNoCase(name, EVENT_CLASS)) {
        return EventClass(CIM_SINT32);
    }
    return nullptr;
}

HRESULT GetInstance(const ObjectPath& path, IWbemClassObject** object)
{
    if (!WmiState().settings.classPresent || !IsFirmwareInstance(path)) {
        return WBEM_E_NOT_FOUND;
    }
    auto* instance = new WbemObject(ManagementClass(), false);
    instance->Set(INSTANCE_KEY, Value{VT_BSTR, 0, INSTANCE_NAME});
    instance->Set(L"Active", Value{VT_BOOL, 1, {}});
    *object = instance;
    return WBEM_S_NO_ERROR;
}

HRESULT ExecuteMethod(const ObjectPath& path, const std::wstring& methodName, WbemObject* inParams,
                      IWbemClassObject** outParams)
{
    State& state = WmiState();
    if (!state.settings.classPresent || !EqualsNoCase(path.className, MANAGEMENT_CLASS)) {
        return WBEM_E_INVALID_CLASS;
    }
    if (!IsFirmwareInstance(path)) {
        return WBEM_E_NOT_FOUND;
    }
    if (!CurrentProcess().elevated && !state.settings.methodsForUsers) {
        return WBEM_E_ACCESS_DENIED;
    }
    ClassRef definition = ManagementClass();
    const MethodDef* method = definition->Method(methodName);
    if (method == nullptr) {
        return WBEM_E_INVALID_METHOD;
    }
    if (inParams != nullptr &&
        (inParams->IsClass() || !EqualsNoCase(inParams->Definition().methodOf,
                                              std::wstring(MANAGEMENT_CLASS) + L"." + method->name))) {
        return WBEM_E_INVALID_METHOD_PARAMETERS;
    }

    // The firmware gets its inputs as a packed buffer, in which an input left null reads 0.
    std::vector<std::pair<std::string, std::string>> fields{{"method", Narrow(method->name)}};
    std::map<std::wstring, LONG> inputs;
    if (method->in) {
        for (const auto& property : method->in->properties) {
            const Value* value = inParams != nullptr ? inParams->Find(property.name) : nullptr;
            bool present = value != nullptr && value->vt == VT_I4;
            inputs[property.name] = present ? value->number : 0;
            fields.push_back({Narrow(property.name), present ? std::to_string(value->number) : "null"});
        }
    }
    M().journal.Add("firmware", fields);

    LONG device = inputs.count(L"device_id") != 0 ? inputs[L"device_id"] : 0;
    std::map<std::wstring, LONG> outputs;
    if (method->name == L"device_ctrl") {
        if (inputs.count(L"ctrl_param") != 0) {
            state.devices[device] = inputs[L"ctrl_param"];
        }
    } else if (method->name == L"device_status") {
        auto found = state.devices.find(device);
        outputs[L"ctrl_param"] = found != state.devices.end() ? found->second : 0;
    }

    if (outParams != nullptr) {
        auto empty = std::make_shared<ClassDef>();
        empty->name = L"__PARAMETERS";
        auto* out = new WbemObject(method->out ? method->out : ClassRef(empty), false);
        for (const auto& [name, value] : outputs) {
            if (state.settings.unsetOutputs.count({method->name, name}) == 0) {
                out->Set(name, Value{VT_I4, value, {}});
            }
        }
        *outParams = out;
    }
    return WBEM_S_NO_ERROR;
}

IWbemClassObject* NewEventObject(const firmware::EventObject& event)
{
    using Kind = firmware::EventObject::Kind;
    switch (event.kind) {
    case Kind::Missing:
        return new WbemObject(EventClass(std::nullopt), false);
    case Kind::Text:
    {
        auto* object = new WbemObject(EventClass(CIM_STRING), false);
        object->Set(L"EventID", Value{VT_BSTR, 0, event.text});
        return object;
    }
    case Kind::Number:
    case Kind::Null:
    case Kind::Empty:
        break;
    }
    auto* object = new WbemObject(EventClass(CIM_SINT32), false);
    if (event.kind == Kind::Number) {
        object->Set(L"EventID", Value{VT_I4, event.number, {}});
    } else if (event.kind == Kind::Empty) {
        object->Set(L"EventID", Value{VT_EMPTY, 0, {}});
    }
    return object;
}

}  // namespace winsim::wbem

namespace winsim::firmware {

Settings& SettingsOf(Machine&) { return wbem::WmiState().settings; }

void RemoveFirmware(Machine&)
{
    Settings& settings = wbem::WmiState().settings;
    settings.classPresent = false;
    settings.eventClassPresent = false;
}

void SetDeviceValue(Machine&, LONG device, LONG value) { wbem::WmiState().devices[device] = value; }

LONG DeviceValue(Machine&, LONG device)
{
    auto& devices = wbem::WmiState().devices;
    auto found = devices.find(device);
    return found != devices.end() ? found->second : 0;
}

int FireEvent(Machine& machine, LONG eventId) { return FireEvents(machine, {eventId}); }

int FireEvents(Machine& machine, const std::vector<std::optional<LONG>>& eventIds)
{
    std::vector<EventObject> objects;
    for (const auto& eventId : eventIds) {
        objects.push_back(eventId ? EventObject::Of(*eventId) : EventObject::Missing());
    }
    return FireEventObjects(machine, objects);
}

int FireEventObjects(Machine&, const std::vector<EventObject>& objects)
{
    return wbem::Deliver(L"VTWMIEvent", objects, false);
}

int HoldEvent(Machine&, LONG eventId) { return wbem::Deliver(L"VTWMIEvent", {EventObject::Of(eventId)}, true); }

int ReleaseHeldEvents(Machine&) { return wbem::ReleaseHeld(); }

int ActiveSubscriptions(Machine&, const Process* process) { return wbem::CountSubscriptions(process); }

}  // namespace winsim::firmware
