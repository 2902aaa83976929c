// WMI's own rules in winsim: connections, class objects and method execution on the firmware,
// notification queries, the unsecured apartment's stubs, and deliveries on COM threads.
#include <gtest/gtest.h>

#include <wbemidl.h>
#include <windows.h>
#include <winsim/firmware.h>
#include <winsim/sim.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "support/Programs.h"

namespace {

namespace fw = winsim::firmware;

// Tests the simulated WMI from both sides: as a caller that runs firmware methods and as a sink
// that receives events. The method path is a chain, ConnectServer, GetObject, GetMethod,
// SpawnInstance, Put, ExecMethod and Get, which the Wbem fixture wraps in Connect, Inputs and
// Execute. WbemEvents adds a live connection, a recording sink and the stub that can stand before
// it. Fired events are queued, and reach a sink once the machine runs. The machine's journal,
// settings and faults are shared by the steps of a test, and interfaces must be released before
// the fixture's leak check.
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const CLSID CLSID_UnsecuredApartment = {0x49BD2028, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
const IID IID_IUnsecuredApartment = {0x1CFABA8C, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
const IID IID_IWbemObjectSink = {0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The backslashes are escaped twice, once for C++ and once for the WMI path: four in this source
// are two in the path and one in the instance name.
constexpr WCHAR FIRMWARE_PATH[] = L"VantorManagement.InstanceName=\"ACPI\\\\PNP0C14\\\\VANTORWMI_0\"";

// Owns one interface pointer for the length of a test step.
template <typename T>
struct Ref {
    // Public, so that tests can pass the raw pointer on or check it for null. It is null until a
    // call fills it.
    T* p = nullptr;
    Ref() = default;
    // Copying is ruled out because two owners would release the same reference twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Reset(); }
    // Nulling the pointer makes a repeated Reset harmless, including the destructor's own after an
    // explicit one.
    void Reset()
    {
        if (p != nullptr) {
            p->Release();
            p = nullptr;
        }
    }
    // For out-parameters: what it held is released first.
    T** operator&()
    {
        Reset();
        return &p;
    }
    // Does not check for null, so the call that filled the pointer must have succeeded.
    T* operator->() const { return p; }
    // The same as operator&, for calls such as CoCreateInstance and QueryInterface that take an
    // untyped out-parameter next to an IID.
    void** Void()
    {
        Reset();
        return reinterpret_cast<void**>(&p);
    }
};

// Owns a BSTR copy of a string for one scope. COM expects a BSTR's length prefix, which a plain
// wide literal lacks, so literals go through this before a call; the conversion lends the pointer
// and keeps the ownership here.
struct Bstr {
    BSTR text;
    explicit Bstr(const WCHAR* value) : text(SysAllocString(value)) {}
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return text; }
};

// The controller thread acts as a COM client of the System process.
class Wbem : public ::testing::Test {
protected:
    // Asks for S_OK exactly: S_FALSE, the answer on a thread where COM is already initialised,
    // fails too. A failure here skips the test body, but TearDown still runs.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override
    {
        // The leak check comes after the last COM call. Locals of the test body are gone by now,
        // but fixture members are not, so a derived fixture has to release its own first.
        CoUninitialize();
        EXPECT_TRUE(machine.SystemProcess().Leaks().empty())
            << ::testing::PrintToString(machine.SystemProcess().Leaks());
    }

    // The connection outlives the locator, which is released on return. If the locator cannot be
    // created, `services` is never touched and keeps what it held.
    HRESULT Connect(Ref<IWbemServices>& services, const WCHAR* resource = L"\\\\.\\root\\wmi")
    {
        Ref<IWbemLocator> locator;
        HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                          locator.Void());
        if (FAILED(result)) {
            return result;
        }
        Bstr name(resource);
        return locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    }

    // An input object of a firmware method, with every given input put.
    HRESULT Inputs(IWbemServices* services, const WCHAR* method,
                   const std::vector<std::pair<const WCHAR*, LONG>>& values, Ref<IWbemClassObject>& inputs)
    {
        Ref<IWbemClassObject> definition;
        Ref<IWbemClassObject> signature;
        Bstr className(L"VantorManagement");
        // The steps run only while the result is a success, so the caller gets the code of the
        // first one that failed.
        HRESULT result = services->GetObject(className, 0, nullptr, &definition, nullptr);
        if (SUCCEEDED(result)) {
            result = definition->GetMethod(method, 0, &signature, nullptr);
        }
        if (SUCCEEDED(result)) {
            // The method must have an input. For one without, GetMethod succeeds and leaves the
            // signature null, which this line would dereference.
            result = signature->SpawnInstance(0, &inputs);
        }
        // An empty list leaves a freshly spawned object with nothing put, as the tests that do
        // their own Put need. Values before a failing one stay put.
        for (const auto& [name, value] : values) {
            if (FAILED(result)) {
                break;
            }
            VARIANT variant;
            VariantInit(&variant);
            variant.vt = VT_I4;
            variant.lVal = value;
            result = inputs->Put(name, 0, &variant, 0);
        }
        return result;
    }

    // `inputs` may be null, and the call then reaches the firmware with its inputs unset. The path
    // can be replaced to test how paths are parsed.
    HRESULT Execute(IWbemServices* services, const WCHAR* method, IWbemClassObject* inputs,
                    Ref<IWbemClassObject>& outputs, const WCHAR* path = FIRMWARE_PATH)
    {
        Bstr objectPath(path);
        Bstr methodName(method);
        return services->ExecMethod(objectPath, methodName, 0, nullptr, inputs, &outputs, nullptr);
    }

    // Calls that WMI refuses leave no entry here, which lets a test tell a refusal from a call
    // that the firmware ran.
    std::vector<std::string> Firmware() const { return machine.journal.Texts({"firmware"}); }

    // Lives in the base fixture, so it is built before the interface pointers that WbemEvents adds
    // and destroyed after them.
    winsim::Machine machine;
};

// --- Connections and method execution --------------------------------------------------------

TEST_F(Wbem, ConnectServerReachesRootWmiOnly)
{
    struct Case {
        const WCHAR* resource;
        bool namespacePresent;
        HRESULT expected;
    };
    // The namespace matches in either case, with or without the local machine prefix. The last
    // case has a good name and fails only because the setting takes the namespace away.
    const Case cases[] = {
        {L"\\\\.\\root\\wmi", true, WBEM_S_NO_ERROR},
        {L"\\\\.\\ROOT\\WMI", true, WBEM_S_NO_ERROR},
        {L"root\\wmi", true, WBEM_S_NO_ERROR},
        {L"\\\\.\\root\\cimv2", true, WBEM_E_INVALID_NAMESPACE},
        {L"\\\\.\\root\\wmi", false, WBEM_E_INVALID_NAMESPACE},
    };
    for (const auto& c : cases) {
        // Set anew for each case, because the settings stay with the machine for the whole test.
        fw::SettingsOf(machine).namespacePresent = c.namespacePresent;
        Ref<IWbemServices> services;
        EXPECT_EQ(Connect(services, c.resource), c.expected) << winsim::Narrow(c.resource);
        EXPECT_EQ(services.p != nullptr, c.expected == WBEM_S_NO_ERROR);
    }
}

TEST_F(Wbem, DeviceCtrlKeepsTheValueAndDeviceStatusReportsIt)
{
    Ref<IWbemServices> services;
    ASSERT_EQ(Connect(services), S_OK);
    EXPECT_EQ(fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD), 1);
    {
        Ref<IWbemClassObject> inputs;
        Ref<IWbemClassObject> outputs;
        ASSERT_EQ(Inputs(services.p, L"device_ctrl", {{L"device_id", fw::DEVICE_ROTATION_GUARD}, {L"ctrl_param", 0}},
                         inputs),
                  S_OK);
        ASSERT_EQ(Execute(services.p, L"device_ctrl", inputs.p, outputs), S_OK);
        // An output object comes back even though device_ctrl declares no outputs.
        EXPECT_NE(outputs.p, nullptr);
        EXPECT_EQ(fw::DeviceValue(machine, fw::DEVICE_ROTATION_GUARD), 0);
    }
    // Changes the firmware's state directly instead of through WMI, so it adds no line to the
    // journal checked at the end.
    fw::SetRotationLock(machine, 0x00010001);
    Ref<IWbemClassObject> inputs;
    Ref<IWbemClassObject> outputs;
    ASSERT_EQ(Inputs(services.p, L"device_status", {{L"device_id", fw::DEVICE_ROTATION_LOCK}}, inputs), S_OK);
    ASSERT_EQ(Execute(services.p, L"device_status", inputs.p, outputs), S_OK);
    VARIANT value;
    CIMTYPE type = 0;
    ASSERT_EQ(outputs->Get(L"ctrl_param", 0, &value, &type, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 0x00010001);
    EXPECT_EQ(type, CIM_SINT32);
    VariantClear(&value);
    // The journal writes numbers in decimal: 327697 is DEVICE_ROTATION_GUARD and 524323 is
    // DEVICE_ROTATION_LOCK.
    EXPECT_SEQUENCE((std::vector<std::string>{"firmware method=device_ctrl device_id=327697 ctrl_param=0",
                                              "firmware method=device_status device_id=524323"}),
                    Firmware());
}

TEST_F(Wbem, PutFollowsTheDeclaredTypes)
{
    Ref<IWbemServices> services;
    ASSERT_EQ(Connect(services), S_OK);
    struct Case {
        const char* label;
        const WCHAR* name;
        VARTYPE vt;
        CIMTYPE type;
        HRESULT expected;
    };
    // A CIM type of 0 leaves the type to the class. A type that is given must agree with the
    // declared one, even when the VARIANT itself would fit.
    const Case cases[] = {
        {"VT_I4, type from the class", L"ctrl_param", VT_I4, 0, WBEM_S_NO_ERROR},
        {"VT_I4, CIM_SINT32 given", L"ctrl_param", VT_I4, CIM_SINT32, WBEM_S_NO_ERROR},
        {"VT_I2 widens", L"ctrl_param", VT_I2, 0, WBEM_S_NO_ERROR},
        {"a string", L"ctrl_param", VT_BSTR, 0, WBEM_E_TYPE_MISMATCH},
        {"another CIM type", L"ctrl_param", VT_I4, CIM_STRING, WBEM_E_TYPE_MISMATCH},
        {"undeclared", L"ctrl_value", VT_I4, 0, WBEM_E_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Ref<IWbemClassObject> inputs;
        // A new object for each case, so that no earlier Put can affect the outcome.
        ASSERT_EQ(Inputs(services.p, L"device_ctrl", {}, inputs), S_OK);
        Bstr text(L"7");
        VARIANT variant;
        VariantInit(&variant);
        variant.vt = c.vt;
        if (c.vt == VT_BSTR) {
            // The VARIANT only borrows the string. It must not be cleared, because Bstr frees the
            // text at the end of the scope.
            variant.bstrVal = text;
        } else if (c.vt == VT_I2) {
            variant.iVal = 7;
        } else {
            variant.lVal = 7;
        }
        EXPECT_EQ(inputs->Put(c.name, 0, &variant, c.type), c.expected) << c.label;
    }
}

TEST_F(Wbem, ClassObjectsAnswerOnlyWhatTheirKindAllows)
{
    Ref<IWbemServices> services;
    ASSERT_EQ(Connect(services), S_OK);
    Ref<IWbemClassObject> definition;
    Bstr className(L"VantorManagement");
    ASSERT_EQ(services->GetObject(className, 0, nullptr, &definition, nullptr), S_OK);
    Ref<IWbemClassObject> in;
    Ref<IWbemClassObject> out;
    // Both signatures are requested at once; a method without outputs leaves the second null and
    // the call still succeeds.
    ASSERT_EQ(definition->GetMethod(L"device_ctrl", 0, &in, &out), S_OK);
    EXPECT_NE(in.p, nullptr);
    EXPECT_EQ(out.p, nullptr);   // device_ctrl returns nothing
    Ref<IWbemClassObject> unknown;
    EXPECT_EQ(definition->GetMethod(L"device_reset", 0, &unknown, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(unknown.p, nullptr);
    Ref<IWbemClassObject> inputs;
    ASSERT_EQ(in->SpawnInstance(0, &inputs), S_OK);
    Ref<IWbemClassObject> nested;
    // Only the signature from GetMethod can spawn. What it spawned is an instance, which can
    // neither spawn again nor be asked for methods.
    EXPECT_EQ(inputs->SpawnInstance(0, &nested), WBEM_E_INVALID_OPERATION);
    EXPECT_EQ(inputs->GetMethod(L"device_ctrl", 0, &nested, nullptr), WBEM_E_ILLEGAL_OPERATION);
    VARIANT value;
    // A declared input without a value is read successfully as VT_NULL, unlike an undeclared name,
    // which is not found. VT_NULL owns nothing, so the variable is reused without clearing.
    ASSERT_EQ(inputs->Get(L"device_id", 0, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_NULL);   // not put yet
    ASSERT_EQ(definition->Get(L"__CLASS", 0, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(value.bstrVal), L"VantorManagement");
    VariantClear(&value);

    // The instance itself, by its path.
    Bstr path(FIRMWARE_PATH);
    Ref<IWbemClassObject> instance;
    // GetObject takes an instance path as well as a class name. The path has doubled backslashes,
    // but the property read below has single ones.
    ASSERT_EQ(services->GetObject(path, 0, nullptr, &instance, nullptr), S_OK);
    ASSERT_EQ(instance->Get(L"InstanceName", 0, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(value.bstrVal), L"ACPI\\PNP0C14\\VANTORWMI_0");
    VariantClear(&value);
}

TEST_F(Wbem, ExecMethodNeedsTheEscapedInstancePathAndAKnownMethod)
{
    Ref<IWbemServices> services;
    ASSERT_EQ(Connect(services), S_OK);
    struct Case {
        const WCHAR* path;
        const WCHAR* method;
        HRESULT expected;
    };
    // The refusals differ by what is wrong: a malformed path, an unknown class, a path that names
    // no existing instance, or an unknown method. A bare class name is a well-formed path, so it
    // fails as not found.
    const Case cases[] = {
        {FIRMWARE_PATH, L"device_status", WBEM_S_NO_ERROR},
        {L"VantorManagement.InstanceName=\"ACPI\\PNP0C14\\VANTORWMI_0\"", L"device_status",
         WBEM_E_INVALID_OBJECT_PATH},   // backslashes not doubled
        {L"VantorManagement.InstanceName=\"ACPI\\\\PNP0C14\\\\VANTORWMI_0", L"device_status",
         WBEM_E_INVALID_OBJECT_PATH},   // no closing quote
        {L"VantorManagement.InstanceName=\"ACPI\\\\PNP0C14\\\\VANTORWMI_1\"", L"device_status", WBEM_E_NOT_FOUND},
        {L"VantorManagement", L"device_status", WBEM_E_NOT_FOUND},
        {L"OtherClass.InstanceName=\"x\"", L"device_status", WBEM_E_INVALID_CLASS},
        {FIRMWARE_PATH, L"device_reset", WBEM_E_INVALID_METHOD},
    };
    for (const auto& c : cases) {
        Ref<IWbemClassObject> outputs;
        EXPECT_EQ(Execute(services.p, c.method, nullptr, outputs, c.path), c.expected) << winsim::Narrow(c.path);
    }
    // Only the accepted call reached the firmware; its input was never put.
    EXPECT_SEQUENCE((std::vector<std::string>{"firmware method=device_status device_id=null"}), Firmware());

    // An input object of another method is refused.
    Ref<IWbemClassObject> inputs;
    Ref<IWbemClassObject> outputs;
    ASSERT_EQ(Inputs(services.p, L"device_ctrl", {{L"device_id", 1}}, inputs), S_OK);
    // Both methods have an input called device_id, so the refusal rests on which method the object
    // was made for and not on the names of its properties.
    EXPECT_EQ(Execute(services.p, L"device_status", inputs.p, outputs), WBEM_E_INVALID_METHOD_PARAMETERS);
}

TEST_F(Wbem, AbsentPartsOfTheFirmwareFailWhereWmiWouldNoticeThem)
{
    struct Case {
        const char* label;
        std::function<void(fw::Settings&)> change;
        // The list stops at the first step that cannot go on, so a shorter one also tells where
        // the sequence ended.
        std::vector<HRESULT> expected;   // GetObject, GetMethod, Put device_id, Put ctrl_param, ExecMethod, Get
        std::vector<std::string> journal;
    };
    // A missing output shows how late a gap can surface: the Put of device_id and ExecMethod
    // succeed, the firmware journals the call, and only the final Get reports WBEM_E_NOT_FOUND.
    // Without the class, GetObject already fails and nothing is journalled.
    const std::vector<Case> cases = {
        {"complete", [](fw::Settings&) {},
         {S_OK, S_OK, S_OK, WBEM_E_NOT_FOUND, S_OK, S_OK},
         {"firmware method=device_status device_id=524323"}},
        {"no class", [](fw::Settings& s) { s.classPresent = false; },
         {WBEM_E_NOT_FOUND}, {}},
        {"no method", [](fw::Settings& s) { s.absentMethods.insert(L"device_status"); },
         {S_OK, WBEM_E_NOT_FOUND}, {}},
        {"no input", [](fw::Settings& s) { s.absentInputs.insert({L"device_status", L"device_id"}); },
         {S_OK, S_OK}, {}},
        {"no output", [](fw::Settings& s) { s.absentOutputs.insert({L"device_status", L"ctrl_param"}); },
         {S_OK, S_OK, S_OK, WBEM_E_NOT_FOUND, S_OK, WBEM_E_NOT_FOUND},
         {"firmware method=device_status device_id=524323"}},
    };
    for (const auto& c : cases) {
        // Back to a complete firmware first, since changes from the case before would otherwise
        // add up.
        fw::SettingsOf(machine) = fw::Settings{};
        c.change(fw::SettingsOf(machine));
        machine.journal.Clear();
        Ref<IWbemServices> services;
        ASSERT_EQ(Connect(services), S_OK);
        std::vector<HRESULT> results;
        Ref<IWbemClassObject> definition;
        Ref<IWbemClassObject> signature;
        Ref<IWbemClassObject> inputs;
        Ref<IWbemClassObject> outputs;
        Bstr className(L"VantorManagement");
        results.push_back(services->GetObject(className, 0, nullptr, &definition, nullptr));
        if (results.back() == S_OK) {
            results.push_back(definition->GetMethod(L"device_status", 0, &signature, nullptr));
        }
        // The last result is that of GetMethod, or of GetObject if that one failed. The null check
        // is needed as well, because GetMethod can succeed without giving a signature.
        if (results.back() == S_OK && signature.p != nullptr) {
            // With its only input gone the method has no input signature.
            ASSERT_EQ(signature->SpawnInstance(0, &inputs), S_OK);
            VARIANT variant;
            VariantInit(&variant);
            variant.vt = VT_I4;
            variant.lVal = fw::DEVICE_ROTATION_LOCK;
            results.push_back(inputs->Put(L"device_id", 0, &variant, 0));
            results.push_back(inputs->Put(L"ctrl_param", 0, &variant, 0));   // an output, not an input
            // Runs although the Put of ctrl_param before it was refused; the object still holds
            // the device_id put earlier.
            results.push_back(Execute(services.p, L"device_status", inputs.p, outputs));
            VARIANT value;
            results.push_back(outputs->Get(L"ctrl_param", 0, &value, nullptr, nullptr));
            VariantClear(&value);
        }
        if (std::string(c.label) == "no input") {
            EXPECT_EQ(signature.p, nullptr);
        }
        EXPECT_EQ(results, c.expected) << c.label;
        EXPECT_SEQUENCE(c.journal, Firmware());
    }
}

TEST_F(Wbem, EveryStepFailsOnDemand)
{
    // These names are the keys of the machine's faults, listed in the order in which the chain
    // below makes the calls.
    const char* steps[] = {"ConnectServer", "GetObject", "GetMethod", "SpawnInstance", "Put", "ExecMethod", "Get"};
    for (const char* step : steps) {
        // Leaves one fault active at a time, so that a failure can only come from the step being
        // tested.
        machine.faults.clear();
        machine.faults[step] = [](winsim::Process&) { return true; };
        machine.journal.Clear();
        Ref<IWbemServices> services;
        HRESULT result = Connect(services);
        Ref<IWbemClassObject> inputs;
        Ref<IWbemClassObject> outputs;
        if (SUCCEEDED(result)) {
            result = Inputs(services.p, L"device_status", {{L"device_id", fw::DEVICE_ROTATION_LOCK}}, inputs);
        }
        if (SUCCEEDED(result)) {
            result = Execute(services.p, L"device_status", inputs.p, outputs);
        }
        if (SUCCEEDED(result)) {
            VARIANT value;
            result = outputs->Get(L"ctrl_param", 0, &value, nullptr, nullptr);
            VariantClear(&value);
        }
        EXPECT_TRUE(FAILED(result)) << step;
        // Get is the one step after ExecMethod. With any other fault, ExecMethod's own included,
        // the chain breaks before the firmware is reached.
        bool executed = std::string(step) == "Get";
        EXPECT_EQ(Firmware().size(), executed ? 1u : 0u) << step;
    }
}

// --- Notification queries and deliveries -------------------------------------------------------

// A program's sink: records what WMI delivers and on which thread.
class RecordingSink : public IWbemObjectSink {
public:
    // The pointer handed out carries a reference of its own, and a refused request sets it to
    // null, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
            *object = static_cast<IWbemObjectSink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }   // lives on the test's stack
    // Turns one delivery into one line: the count, then the EventID of each object in array order.
    // Events 245, one without a readable ID, and 243 give "count=3 245 unreadable 243".
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override
    {
        std::string text = "count=" + std::to_string(count);
        if (count > 0 && objects == nullptr) {
            text += " objects=null";
        }
        for (long i = 0; i < count && objects != nullptr; ++i) {
            VARIANT value;
            VariantInit(&value);
            HRESULT result = objects[i]->Get(L"EventID", 0, &value, nullptr, nullptr);
            text += SUCCEEDED(result) ? " " + std::to_string(value.lVal) : " unreadable";
            VariantClear(&value);
        }
        // Expected lines never contain this suffix, so a delivery made on the thread that built
        // the sink fails the comparison.
        if (GetCurrentThreadId() == controllerThread) {
            text += " on the controller";
        }
        winsim::AsTestCode([&] { calls.push_back(text); });
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR, IWbemClassObject*) override
    {
        char text[64];
        std::snprintf(text, sizeof(text), "status flags=%ld result=0x%08X", flags, static_cast<unsigned>(result));
        calls.push_back(text);
        return WBEM_S_NO_ERROR;
    }
    virtual ~RecordingSink() = default;

    // Starts at 1 for the test itself, so a count of 2 means one outside holder. It is atomic
    // because COM threads and the test's thread both change it.
    std::atomic<ULONG> references{1};
    std::vector<std::string> calls;
    // Taken when the sink is built: the controller in fixture tests, but the program's main thread
    // when a program creates the sink.
    DWORD controllerThread = GetCurrentThreadId();
};

// Starts each test with a connection and an unused sink. Tests hand over the sink itself, or call
// MakeStub first and subscribe stubSink.
class WbemEvents : public Wbem {
protected:
    HRESULT Subscribe(IWbemObjectSink* sink, const WCHAR* query = L"select * from VTWMIEvent",
                      const WCHAR* language = L"WQL")
    {
        Bstr languageText(language);
        Bstr queryText(query);
        return services->ExecNotificationQueryAsync(languageText, queryText, 0, nullptr, sink);
    }
    // Stub and stub sink of the unsecured apartment for `sink`.
    void MakeStub(IUnknown* target)
    {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                                   apartment.Void()),
                  S_OK);
        ASSERT_EQ(apartment->CreateObjectStub(target, &stub), S_OK);
        // The stub arrives as a plain IUnknown, while a subscription needs the sink interface, so
        // both pointers are kept and both hold the stub.
        ASSERT_EQ(stub->QueryInterface(IID_IWbemObjectSink, stubSink.Void()), S_OK);
    }
    void SetUp() override
    {
        // COM has to be initialised before Connect can create the locator.
        Wbem::SetUp();
        ASSERT_EQ(Connect(services), S_OK);
    }
    void TearDown() override
    {
        // Members outlive TearDown, so they are released by hand here. The base call must come
        // last: it shuts COM down and then counts what is still held.
        stubSink.Reset();
        stub.Reset();
        apartment.Reset();
        services.Reset();
        Wbem::TearDown();
    }

    RecordingSink sink;   // outlives the stub, which holds it until TearDown
    Ref<IWbemServices> services;
    Ref<IUnsecuredApartment> apartment;
    Ref<IUnknown> stub;
    Ref<IWbemObjectSink> stubSink;
};

TEST_F(WbemEvents, QueriesNameAnEventClassOfTheFirmwareInWql)
{
    struct Case {
        const WCHAR* language;
        const WCHAR* query;
        bool eventClassPresent;
        HRESULT expected;
    };
    // The language, the keywords and the class name match in either case, and extra spaces are
    // allowed. A class that exists but is no event class has its own error, apart from that of an
    // unknown class.
    const Case cases[] = {
        {L"WQL", L"select * from VTWMIEvent", true, WBEM_S_NO_ERROR},
        {L"wql", L"SELECT  *  FROM  vtwmievent", true, WBEM_S_NO_ERROR},
        {L"SQL", L"select * from VTWMIEvent", true, WBEM_E_INVALID_QUERY_TYPE},
        {L"WQL", L"select from VTWMIEvent", true, WBEM_E_INVALID_QUERY},
        {L"WQL", L"select * from NoSuchEvent", true, WBEM_E_INVALID_CLASS},
        {L"WQL", L"select * from VantorManagement", true, WBEM_E_NOT_EVENT_CLASS},
        {L"WQL", L"select * from VTWMIEvent", false, WBEM_E_INVALID_CLASS},
    };
    for (const auto& c : cases) {
        fw::SettingsOf(machine).eventClassPresent = c.eventClassPresent;
        HRESULT result = Subscribe(&sink, c.query, c.language);
        EXPECT_EQ(result, c.expected) << winsim::Narrow(c.query);
        if (result == WBEM_S_NO_ERROR) {
            // Cancelling gives back the subscription's reference, which is why the count is 1
            // again after the loop.
            EXPECT_EQ(services->CancelAsyncCall(&sink), S_OK);
        }
    }
    EXPECT_EQ(sink.references, 1u);
    // Refused subscriptions are journalled too, with their error code and no cancel line after
    // them. The query stands as it was written, and stub=0 tells that the sink was passed
    // directly.
    EXPECT_SEQUENCE((std::vector<std::string>{
                        "wmi subscribe query=select * from VTWMIEvent stub=0 result=ok",
                        "wmi cancel query=select * from VTWMIEvent",
                        "wmi subscribe query=SELECT  *  FROM  vtwmievent stub=0 result=ok",
                        "wmi cancel query=SELECT  *  FROM  vtwmievent",
                        "wmi subscribe query=select * from VTWMIEvent stub=0 result=0x80041018",
                        "wmi subscribe query=select from VTWMIEvent stub=0 result=0x80041017",
                        "wmi subscribe query=select * from NoSuchEvent stub=0 result=0x80041010",
                        "wmi subscribe query=select * from VantorManagement stub=0 result=0x80041059",
                        "wmi subscribe query=select * from VTWMIEvent stub=0 result=0x80041010",
                    }),
                    machine.journal.Texts({"wmi subscribe", "wmi cancel"}));
}

TEST_F(WbemEvents, DeliveriesReachTheSinkThroughItsStubOnComThreadsInArrayOrder)
{
    MakeStub(&sink);
    EXPECT_EQ(sink.references, 2u);   // the stub holds the sink
    ASSERT_EQ(Subscribe(stubSink.p), S_OK);
    EXPECT_EQ(fw::ActiveSubscriptions(machine), 1);

    // The result counts the subscriptions reached, not the events: the array of three below also
    // gives 1, and so does the empty one.
    EXPECT_EQ(fw::FireEvent(machine, 243), 1);
    EXPECT_EQ(fw::FireEvents(machine, {245, std::nullopt, 243}), 1);
    EXPECT_EQ(fw::FireEvents(machine, {}), 1);
    EXPECT_TRUE(sink.calls.empty());   // nothing runs before the controller lets the machine run
    machine.RunUntilIdle();
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"count=1 243", "count=3 245 unreadable 243", "count=0"}));
    EXPECT_EQ(machine.journal.Texts({"wmi deliver"}),
              (std::vector<std::string>{"wmi deliver count=1", "wmi deliver count=3", "wmi deliver count=0"}));
    // The event objects went back once Indicate returned.
    EXPECT_EQ(machine.SystemProcess().liveComObjects["IWbemClassObject"], 0);

    ASSERT_EQ(services->CancelAsyncCall(stubSink.p), S_OK);
    // Arrives during the cancel itself, without the machine being run. The code is
    // WBEM_E_CALL_CANCELLED.
    EXPECT_EQ(sink.calls.back(), "status flags=0 result=0x80041032");
    EXPECT_EQ(fw::ActiveSubscriptions(machine), 0);
    EXPECT_EQ(fw::FireEvent(machine, 243), 0);
    machine.RunUntilIdle();
    // Three deliveries and one status; the event fired after the cancel added nothing.
    EXPECT_EQ(sink.calls.size(), 4u);

    // Both pointers have to go, since either one keeps the stub alive, and the stub keeps the
    // sink.
    stubSink.Reset();
    stub.Reset();
    EXPECT_EQ(sink.references, 1u);   // the stub let go of the sink
}

TEST_F(WbemEvents, CancelNeedsTheSinkThatWasSubscribedOnTheSameServices)
{
    MakeStub(&sink);
    ASSERT_EQ(Subscribe(stubSink.p), S_OK);
    EXPECT_EQ(services->CancelAsyncCall(&sink), WBEM_E_NOT_FOUND);   // the real sink was never handed over
    // A second connection to the same namespace does not know the subscriptions of the first.
    Ref<IWbemServices> other;
    ASSERT_EQ(Connect(other), S_OK);
    EXPECT_EQ(other->CancelAsyncCall(stubSink.p), WBEM_E_NOT_FOUND);
    EXPECT_EQ(services->CancelAsyncCall(stubSink.p), S_OK);
    // The first cancel removed the subscription, so repeating it finds nothing.
    EXPECT_EQ(services->CancelAsyncCall(stubSink.p), WBEM_E_NOT_FOUND);
    EXPECT_EQ(machine.journal.Texts({"wmi subscribe"}),
              (std::vector<std::string>{"wmi subscribe query=select * from VTWMIEvent stub=1 result=ok"}));
}

TEST_F(WbemEvents, HeldDeliveryArrivesAfterTheCancelAndKeepsTheSinkAliveUntilThen)
{
    MakeStub(&sink);
    ASSERT_EQ(Subscribe(stubSink.p), S_OK);
    // Assigns the event to the current subscription but keeps the delivery back, so that the
    // cancel can overtake it.
    EXPECT_EQ(fw::HoldEvent(machine, 243), 1);
    ASSERT_EQ(services->CancelAsyncCall(stubSink.p), S_OK);
    stubSink.Reset();
    stub.Reset();
    EXPECT_EQ(sink.references, 2u);   // the call in flight still holds the stub, the stub the sink
    EXPECT_EQ(fw::ReleaseHeldEvents(machine), 1);
    machine.RunUntilIdle();
    // The status comes first and the event after it, so a program must be ready for Indicate even
    // once its cancel has returned.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"status flags=0 result=0x80041032", "count=1 243"}));
    EXPECT_EQ(sink.references, 1u);
}

TEST_F(WbemEvents, StubOfAnObjectThatIsNoSinkOffersNoSink)
{
    // Answers to IUnknown alone. It counts its references without deleting itself, because it
    // lives on the stack.
    struct Plain : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
        {
            *object = riid == IID_IUnknown ? this : nullptr;
            return *object != nullptr ? (AddRef(), S_OK) : E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
        ULONG STDMETHODCALLTYPE Release() override { return --references; }
        virtual ~Plain() = default;
        ULONG references = 1;
    } plain;
    // Done by hand because MakeStub insists on the sink interface, which this object lacks.
    ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                               apartment.Void()),
              S_OK);
    ASSERT_EQ(apartment->CreateObjectStub(&plain, &stub), S_OK);
    // Making a stub does not require a sink; the lack shows only when the interface is asked for.
    EXPECT_EQ(stub->QueryInterface(IID_IWbemObjectSink, stubSink.Void()), E_NOINTERFACE);
    EXPECT_EQ(plain.references, 2u);
    stub.Reset();
    EXPECT_EQ(plain.references, 1u);
    machine.faults["CreateObjectStub"] = [](winsim::Process&) { return true; };
    // Taking the address releases the old pointer first, so the null check below shows that the
    // failed call stored nothing.
    EXPECT_EQ(apartment->CreateObjectStub(&plain, &stub), E_OUTOFMEMORY);
    EXPECT_EQ(stub.p, nullptr);
}

// Subscriptions belong to the process that made them: a program's COM thread gets its
// deliveries, and one that has ended gets none.
TEST(WbemProcesses, DeliveriesGoToEachSubscribingProcessWhileItRuns)
{
    winsim::Machine machine;
    std::vector<std::string> seen;
    // Builds the main function of a program that subscribes, waits and cleans up. `seen` is shared
    // by both programs, while the label is copied into each.
    auto subscriber = [&seen](const char* label) {
        return [&seen, label]() -> int {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IWbemLocator* locator = nullptr;
            CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator));
            IWbemServices* services = nullptr;
            BSTR name = SysAllocString(L"\\\\.\\root\\wmi");
            locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
            SysFreeString(name);
            struct Sink : RecordingSink {
                HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override
                {
                    // The base call has to come first: it appends the line that calls.back() picks
                    // up.
                    RecordingSink::Indicate(count, objects);
                    winsim::AsTestCode([&] {
                        seen->push_back(std::string(label) + " " + calls.back() + " in " +
                                        winsim::Narrow(winsim::CurrentProcess().name));
                    });
                    return WBEM_S_NO_ERROR;
                }
                // A local struct cannot use the variables around it, so the list and the label are
                // handed over as members after construction.
                std::vector<std::string>* seen = nullptr;
                const char* label = nullptr;
            } sink;
            sink.seen = &seen;
            sink.label = label;
            BSTR language = SysAllocString(L"WQL");
            BSTR query = SysAllocString(L"select * from VTWMIEvent");
            services->ExecNotificationQueryAsync(language, query, 0, nullptr, &sink);
            SysFreeString(language);
            SysFreeString(query);
            // Keeps the process and its subscription alive while COM threads deliver.
            Sleep(1000);
            // The sink is on this function's stack, so the subscription has to end before the
            // function returns. The status this causes goes to `calls` and not to `seen`.
            services->CancelAsyncCall(&sink);
            services->Release();
            locator->Release();
            CoUninitialize();
            return 0;
        };
    };
    winsim::ProcessOptions first;
    first.image = L"C:\\test\\first.exe";
    first.main = subscriber("first");
    winsim::Process& firstProcess = machine.StartProcess(first);
    winsim::ProcessOptions second;
    second.image = L"C:\\test\\second.exe";
    second.main = subscriber("second");
    // Puts the second program in another session, to show that a delivery reaches it there as
    // well.
    second.session = &machine.CreateSession(L"other");
    winsim::Process& secondProcess = machine.StartProcess(second);
    // Long enough for both programs to subscribe and far short of the 1000 ms after which they
    // cancel.
    machine.Run(10);
    EXPECT_EQ(fw::ActiveSubscriptions(machine, &firstProcess), 1);
    // One subscription in each of the two processes, although the count above, limited to the
    // first, is 1.
    EXPECT_EQ(fw::FireEvent(machine, 246), 2);
    // Runs past both sleeps, so that the programs have cancelled and ended before the next event
    // is fired.
    machine.Run(2000);
    EXPECT_EQ(fw::FireEvent(machine, 247), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"first count=1 246 in first.exe", "second count=1 246 in second.exe"}));
    EXPECT_TRUE(firstProcess.leaksAtExit.empty()) << ::testing::PrintToString(firstProcess.leaksAtExit);
    EXPECT_TRUE(secondProcess.leaksAtExit.empty()) << ::testing::PrintToString(secondProcess.leaksAtExit);
}

// A sink that records how "EventID" reads back: its VARIANT type, its CIM type and its value.
class TypeRecordingSink : public RecordingSink {
public:
    // Writes one line for each object and none for the delivery, so an empty array would leave no
    // trace. A failed Get is recorded by its code; types other than integer and string are
    // recorded without a value.
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override
    {
        for (long i = 0; i < count; ++i) {
            VARIANT value;
            VariantInit(&value);
            CIMTYPE type = 0;
            HRESULT result = objects[i]->Get(L"EventID", 0, &value, &type, nullptr);
            std::string text;
            if (FAILED(result)) {
                char failure[32];
                std::snprintf(failure, sizeof(failure), "0x%08X", static_cast<unsigned>(result));
                text = failure;
            } else {
                text = "vt=" + std::to_string(value.vt) + " cim=" + std::to_string(type);
                if (value.vt == VT_I4) {
                    text += " " + std::to_string(value.lVal);
                } else if (value.vt == VT_BSTR) {
                    text += " \"" + winsim::Narrow(value.bstrVal) + "\"";
                }
            }
            VariantClear(&value);
            calls.push_back(text);
        }
        return WBEM_S_NO_ERROR;
    }
};

TEST_F(WbemEvents, EventObjectsCanCarryAnEventIdOfAnotherTypeOrNone)
{
    // A local of the test, gone before TearDown runs, so the cancel at the end has to be made here
    // in the body.
    TypeRecordingSink typed;
    ASSERT_EQ(Subscribe(&typed), S_OK);
    EXPECT_EQ(fw::FireEventObjects(machine, {fw::EventObject::Of(243), fw::EventObject::OfText(L"243"),
                                             fw::EventObject::Null(), fw::EventObject::Empty(),
                                             fw::EventObject::Missing()}),
              1);
    machine.RunUntilIdle();
    // The types are 3 for VT_I4 and CIM_SINT32, 8 for VT_BSTR and CIM_STRING, 1 for VT_NULL and 0
    // for VT_EMPTY. Null and empty keep the declared CIM type; the missing property fails with
    // WBEM_E_NOT_FOUND.
    EXPECT_EQ(typed.calls, (std::vector<std::string>{"vt=3 cim=3 243", "vt=8 cim=8 \"243\"", "vt=1 cim=3",
                                                     "vt=0 cim=3", "0x80041002"}));
    EXPECT_EQ(machine.SystemProcess().liveComObjects["IWbemClassObject"], 0);
    // The text event handed the sink a BSTR of its own, which the sink's VariantClear gave back.
    EXPECT_EQ(machine.SystemProcess().liveBstrs, 0);
    ASSERT_EQ(services->CancelAsyncCall(&typed), S_OK);
}

}  // namespace
