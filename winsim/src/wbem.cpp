// WMI's client side: the locator, the services object of "\\.\root\wmi", class objects, the
// unsecured apartment and its stubs, asynchronous notification queries and their deliveries.
#include "tsan.h"
#include "wbem_internal.h"

#include <cwctype>

namespace winsim::wbem {

namespace {

// Published identifiers, kept privately: the programs define their own copies.
const CLSID CLSID_WbemLocator_Sim = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator_Sim = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices_Sim = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const CLSID CLSID_UnsecuredApartment_Sim = {0x49BD2028, 0x1523, 0x11D1,
                                            {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
const IID IID_IUnsecuredApartment_Sim = {0x1CFABA8C, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};

// COM treats a null BSTR as an empty string, so null gives an empty wstring here instead of a
// crash. The copy stops at the first zero character, whatever length the BSTR carries.
std::wstring Text(const WCHAR* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

std::string Hex(HRESULT result)
{
    char buffer[16];
    // The cast makes a negative HRESULT print as its eight-digit bit pattern, for example
    // 0x80041010 for WBEM_E_INVALID_CLASS. That is ten characters and a terminator, so 16 bytes
    // are enough.
    std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(result));
    return buffer;
}

// True for the integer types that fit in the 32 bits of a VT_I4. The 64-bit types fall to the
// default, as does a type with the array flag set, because the flag changes the value being
// switched on. Coerce then refuses them with a type mismatch unless the variant is null or empty.
bool IsIntegerType(CIMTYPE type)
{
    switch (type) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
        return true;
    default:
        return false;
    }
}

// Converts a VARIANT for a property of `type` as WMI does for the types the firmware uses.
HRESULT Coerce(const VARIANT& variant, CIMTYPE type, Value& value)
{
    // Tested before the type, so a null or empty variant clears a property of any declared type.
    // The stored Value{} is the same one that Put stores for a null pVal.
    if (variant.vt == VT_NULL || variant.vt == VT_EMPTY) {
        value = Value{};
        return WBEM_S_NO_ERROR;
    }
    if (IsIntegerType(type)) {
        switch (variant.vt) {
        // Whatever integer variant comes in, the stored form is VT_I4, so ToVariant needs one
        // integer case and readers see one variant type. A VT_UI2 of 65535 stays 65535.
        case VT_I4:
        case VT_INT:
            value = Value{VT_I4, variant.lVal, {}};
            return WBEM_S_NO_ERROR;
        case VT_UI4:
        case VT_UINT:
            // The bits are kept, not the sign: a VT_UI4 of 0xFFFFFFFF is stored as -1, and Get
            // later returns it as a VT_I4 of -1. A reader of an unsigned property has to cast lVal
            // back to unsigned.
            value = Value{VT_I4, static_cast<LONG>(variant.ulVal), {}};
            return WBEM_S_NO_ERROR;
        case VT_I2:
            value = Value{VT_I4, variant.iVal, {}};
            return WBEM_S_NO_ERROR;
        case VT_UI2:
            value = Value{VT_I4, variant.uiVal, {}};
            return WBEM_S_NO_ERROR;
        case VT_I1:
            value = Value{VT_I4, variant.cVal, {}};
            return WBEM_S_NO_ERROR;
        case VT_UI1:
            value = Value{VT_I4, variant.bVal, {}};
            return WBEM_S_NO_ERROR;
        default:
            // Nothing is parsed or rounded: a BSTR "5" or a VT_BOOL is refused for an integer
            // property.
            return WBEM_E_TYPE_MISMATCH;
        }
    }
    if (type == CIM_STRING && variant.vt == VT_BSTR) {
        value = Value{VT_BSTR, 0, Text(variant.bstrVal)};
        return WBEM_S_NO_ERROR;
    }
    if (type == CIM_BOOLEAN && variant.vt == VT_BOOL) {
        // Booleans are normalised to 1 or 0 in the number field, since VARIANT_TRUE is -1.
        // ToVariant turns any nonzero number back into VARIANT_TRUE.
        value = Value{VT_BOOL, variant.boolVal != VARIANT_FALSE ? 1 : 0, {}};
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_TYPE_MISMATCH;
}

// Writes a fresh variant for the caller, who owns the result and frees a string with VariantClear.
// VariantInit only marks the variant empty and frees nothing, so content that the caller left in
// it is overwritten, not released.
HRESULT ToVariant(const Value& value, VARIANT* variant)
{
    VariantInit(variant);
    switch (value.vt) {
    case VT_I4:
        variant->vt = VT_I4;
        variant->lVal = value.number;
        return WBEM_S_NO_ERROR;
    case VT_BOOL:
        variant->vt = VT_BOOL;
        variant->boolVal = value.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return WBEM_S_NO_ERROR;
    case VT_BSTR:
        // The type is set to VT_BSTR only once the allocation has worked. On failure the variant
        // is still VT_EMPTY, and a later VariantClear does not try to free a string.
        variant->bstrVal = SysAllocString(value.text.c_str());
        if (variant->bstrVal == nullptr) {
            return WBEM_E_OUT_OF_MEMORY;
        }
        variant->vt = VT_BSTR;
        return WBEM_S_NO_ERROR;
    case VT_EMPTY:
        // Only an event object made to carry a badly filled value has one.
        return WBEM_S_NO_ERROR;
    default:
        variant->vt = VT_NULL;
        return WBEM_S_NO_ERROR;
    }
}

}  // namespace

const IID IID_IWbemClassObject_Sim = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemObjectSink_Sim = {0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

// The WMI state hangs on the machine that M() returns instead of being a static of its own. The
// subscriptions, held deliveries, stub addresses and class object addresses used below all live in
// it.
State& WmiState() { return M().extensions.Get<State>(); }

// Compares names without regard to case and returns the first match, or null. The pointer goes
// into the definition's own vector, so it is good only while the definition lives and its list is
// unchanged.
const PropertyDef* ClassDef::Property(const std::wstring& name) const
{
    for (const auto& property : properties) {
        if (EqualsNoCase(property.name, name)) {
            return &property;
        }
    }
    return nullptr;
}

const MethodDef* ClassDef::Method(const std::wstring& name) const
{
    for (const auto& method : methods) {
        if (EqualsNoCase(method.name, name)) {
            return &method;
        }
    }
    return nullptr;
}

// Accepts a bare class name or one class with one key: Class.Key=12 or Class.Key="text". An empty
// keyName tells the caller that the path names a class and not an instance. On false the path may
// already be partly filled, so callers must drop it.
bool ParseObjectPath(const std::wstring& text, ObjectPath& path)
{
    path = ObjectPath{};
    size_t dot = text.find(L'.');
    if (dot == std::wstring::npos) {
        // Without a dot there can be no key, so the characters that belong to keys, quotes or
        // namespaces make the text invalid. A=1 is refused here, and so is the empty path that a
        // null BSTR turns into.
        if (text.empty() || text.find_first_of(L"=\"\\:") != std::wstring::npos) {
            return false;
        }
        path.className = text;
        return true;
    }
    size_t equals = text.find(L'=', dot);
    // Refuses an empty class name, a missing equals sign and an empty key name. In "A.=1" the dot
    // is at 1 and the equals sign at 2, which is dot + 1, so there is no key name between them.
    if (dot == 0 || equals == std::wstring::npos || equals == dot + 1) {
        return false;
    }
    path.className = text.substr(0, dot);
    // The length leaves out both separators. For "A.B=12" the dot is at 1 and the equals sign at
    // 3, so one character is taken from position 2, giving "B", and the raw value is "12".
    path.keyName = text.substr(dot + 1, equals - dot - 1);
    std::wstring raw = text.substr(equals + 1);
    if (raw.empty()) {
        return false;
    }
    // An unquoted value may hold digits only, so a sign, a space or a hexadecimal prefix is
    // refused. It is kept as text, which means that 12 and "12" give the same keyValue.
    if (raw.front() != L'"') {
        for (wchar_t c : raw) {
            if (!std::iswdigit(c)) {
                return false;
            }
        }
        path.keyValue = raw;
        return true;
    }
    // A quoted value: a backslash escapes the next backslash or double quote, nothing else.
    std::wstring value;
    // Starts at 1 to pass over the opening quote. The raw value "x\"y" comes out as x"y, and a
    // pair of quotes with nothing between them is a valid empty value.
    for (size_t i = 1; i < raw.size(); ++i) {
        wchar_t c = raw[i];
        if (c == L'\\') {
            if (i + 1 >= raw.size() || (raw[i + 1] != L'\\' && raw[i + 1] != L'"')) {
                return false;
            }
            // Moves on to the escaped character and takes it as it is, so an escaped quote never
            // reaches the branch that ends the value.
            value += raw[++i];
        } else if (c == L'"') {
            // The closing quote has to be the last character. Anything after it, such as a second
            // key following a comma, makes the whole path invalid.
            if (i + 1 != raw.size()) {
                return false;
            }
            path.keyValue = value;
            return true;
        } else {
            value += c;
        }
    }
    return false;   // no closing quote
}

// --- Class objects -----------------------------------------------------------------------------

WbemObject::WbemObject(ClassRef definition, bool isClass)
    : SimObject<IWbemClassObject>("IWbemClassObject", IID_IWbemClassObject_Sim),
      definition_(std::move(definition)), isClass_(isClass), values_(definition_->properties.size())
{
    // Registers the object under its interface pointer, so that Of can recognise a pointer handed
    // in by a program. The values vector is sized from the definition, which therefore must not be
    // null, and entry i always belongs to property i.
    WmiState().objects[static_cast<IWbemClassObject*>(this)] = this;
}

// The entry has to go with the object: otherwise Of would return a dangling pointer for a foreign
// object later allocated at the same address.
WbemObject::~WbemObject() { WmiState().objects.erase(static_cast<IWbemClassObject*>(this)); }

// Maps an interface pointer back to the implementation by lookup instead of a cast. A program's
// own IWbemClassObject is not in the map and gives null, where a blind cast would read memory that
// is no WbemObject. No reference is added.
WbemObject* WbemObject::Of(IWbemClassObject* object)
{
    auto found = WmiState().objects.find(object);
    return found != WmiState().objects.end() ? found->second : nullptr;
}

const Value* WbemObject::Find(const std::wstring& name) const
{
    for (size_t i = 0; i < definition_->properties.size(); ++i) {
        if (EqualsNoCase(definition_->properties[i].name, name)) {
            return &values_[i];
        }
    }
    return nullptr;
}

// Stores without any type check and silently ignores an unknown name. Put does both checks before
// it calls this; other callers must pass a value that fits the declaration.
void WbemObject::Set(const std::wstring& name, Value value)
{
    for (size_t i = 0; i < definition_->properties.size(); ++i) {
        if (EqualsNoCase(definition_->properties[i].name, name)) {
            values_[i] = std::move(value);
            return;
        }
    }
}

HRESULT WbemObject::Get(LPCWSTR wszName, long, VARIANT* pVal, CIMTYPE* pType, long* plFlavor)
{
    if (wszName == nullptr) {
        return WBEM_E_INVALID_PARAMETER;
    }
    if (M().ShouldFail("Get", [&] { return Narrow(wszName); })) {
        return WBEM_E_FAILED;
    }
    std::wstring name = wszName;
    // The class name is a system property found in no property list, so it is answered before the
    // lookup. Put has no such case, and thus writing __CLASS gives WBEM_E_NOT_FOUND unless the
    // definition declares a property of that name.
    if (EqualsNoCase(name, L"__CLASS")) {
        if (pType != nullptr) {
            *pType = CIM_STRING;
        }
        if (plFlavor != nullptr) {
            *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
        }
        return pVal != nullptr ? ToVariant(Value{VT_BSTR, 0, definition_->name}, pVal) : WBEM_S_NO_ERROR;
    }
    const PropertyDef* property = definition_->Property(name);
    if (property == nullptr) {
        return WBEM_E_NOT_FOUND;
    }
    if (pType != nullptr) {
        *pType = property->type;
    }
    if (plFlavor != nullptr) {
        *plFlavor = WBEM_FLAVOR_ORIGIN_LOCAL;
    }
    // Find cannot return null here, because Property has just matched the same name in the same
    // list with the same comparison. With a null pVal the caller asks only for the type and
    // flavor, or only whether the property exists.
    return pVal != nullptr ? ToVariant(*Find(name), pVal) : WBEM_S_NO_ERROR;
}

HRESULT WbemObject::Put(LPCWSTR wszName, long, VARIANT* pVal, CIMTYPE Type)
{
    if (wszName == nullptr) {
        return WBEM_E_INVALID_PARAMETER;
    }
    if (M().ShouldFail("Put", [&] { return Narrow(wszName); })) {
        return WBEM_E_FAILED;
    }
    const PropertyDef* property = definition_->Property(wszName);
    if (property == nullptr) {
        return WBEM_E_NOT_FOUND;
    }
    // A type other than 0 must be the declared one; 0 keeps the declaration.
    if (Type != 0 && Type != property->type) {
        return WBEM_E_TYPE_MISMATCH;
    }
    Value value;
    // A null pVal leaves the value empty, which clears the property just as a VT_NULL variant
    // does. A failed conversion returns before Set, so the old value stays.
    if (pVal != nullptr) {
        HRESULT result = Coerce(*pVal, property->type, value);
        if (FAILED(result)) {
            return result;
        }
    }
    Set(wszName, std::move(value));
    return WBEM_S_NO_ERROR;
}

HRESULT WbemObject::SpawnInstance(long, IWbemClassObject** ppNewInstance)
{
    if (ppNewInstance == nullptr) {
        return WBEM_E_INVALID_PARAMETER;
    }
    *ppNewInstance = nullptr;
    // Only a class object can spawn. The new instance shares the definition but starts with empty
    // values; what was put on the class object is not carried over, unlike in Clone.
    if (!isClass_) {
        return WBEM_E_INVALID_OPERATION;
    }
    if (M().ShouldFail("SpawnInstance")) {
        return WBEM_E_OUT_OF_MEMORY;
    }
    *ppNewInstance = new WbemObject(definition_, false);
    return WBEM_S_NO_ERROR;
}

HRESULT WbemObject::GetMethod(LPCWSTR wszName, long, IWbemClassObject** ppInSignature,
                              IWbemClassObject** ppOutSignature)
{
    if (ppInSignature != nullptr) {
        *ppInSignature = nullptr;
    }
    if (ppOutSignature != nullptr) {
        *ppOutSignature = nullptr;
    }
    // Both outputs are cleared before the first check, so a caller that releases them after a
    // failure finds null and not a stale pointer.
    if (wszName == nullptr) {
        return WBEM_E_INVALID_PARAMETER;
    }
    if (!isClass_) {
        return WBEM_E_ILLEGAL_OPERATION;
    }
    TakeTime("GetMethod");
    if (M().ShouldFail("GetMethod", [&] { return Narrow(wszName); })) {
        return WBEM_E_FAILED;
    }
    const MethodDef* method = definition_->Method(wszName);
    if (method == nullptr) {
        return WBEM_E_NOT_FOUND;
    }
    // A method without parameters in one direction still succeeds and leaves that output null, so
    // callers must test the pointer as well as the result. The signature is made as a class object
    // because callers go on to SpawnInstance on it for the parameters.
    if (ppInSignature != nullptr && method->in) {
        *ppInSignature = new WbemObject(method->in, true);
    }
    if (ppOutSignature != nullptr && method->out) {
        *ppOutSignature = new WbemObject(method->out, true);
    }
    return WBEM_S_NO_ERROR;
}

HRESULT WbemObject::Clone(IWbemClassObject** ppCopy)
{
    if (ppCopy == nullptr) {
        return WBEM_E_INVALID_PARAMETER;
    }
    // The copy has its own values and shares only the definition, so a later Put on one does not
    // show in the other. It also stays a class or an instance, as the original was.
    auto* copy = new WbemObject(definition_, isClass_);
    copy->values_ = values_;
    *ppCopy = copy;
    return WBEM_S_NO_ERROR;
}

// Answers WBEM_S_FALSE for every name, even the object's own class. That is a success code, so a
// FAILED test does not notice it; callers must compare the value.
HRESULT WbemObject::InheritsFrom(LPCWSTR) { return WBEM_S_FALSE; }

// These members return at once and leave their output parameters untouched, so a caller must look
// at the result before using an output.
HRESULT WbemObject::GetQualifierSet(IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::Delete(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetNames(LPCWSTR, long, VARIANT*, SAFEARRAY**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::BeginEnumeration(long) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::Next(long, BSTR*, VARIANT*, CIMTYPE*, long*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::EndEnumeration() { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetObjectText(long, BSTR*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::SpawnDerivedClass(long, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::CompareTo(long, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetPropertyOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::PutMethod(LPCWSTR, long, IWbemClassObject*, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::DeleteMethod(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::BeginMethodEnumeration(long) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::NextMethod(long, BSTR*, IWbemClassObject**, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::EndMethodEnumeration() { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT WbemObject::GetMethodOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }

namespace {

// --- The services object of "\\.\root\wmi" -----------------------------------------------------

// Parses "select * from <class>" (WQL keywords in any case, any spacing); false otherwise.
bool ParseEventQuery(const std::wstring& query, std::wstring& eventClass)
{
    std::vector<std::wstring> words;
    std::wstring word;
    // The added space ends the last word, which would otherwise stay in the buffer and never be
    // counted.
    for (wchar_t c : query + L" ") {
        if (std::iswspace(c)) {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    // Exactly four words are accepted, so a WITHIN or WHERE clause makes the query invalid. The
    // star needs white space on both sides: "select *from X" splits into three words and is
    // refused.
    if (words.size() != 4 || !EqualsNoCase(words[0], L"select") || words[1] != L"*" ||
        !EqualsNoCase(words[2], L"from")) {
        return false;
    }
    eventClass = words[3];
    return true;
}

// Each ConnectServer call makes one of these, and the subscriptions remember which one they came
// from. The list itself is in the shared state, so it outlives the object.
class WbemServices : public SimObject<IWbemServices> {
public:
    WbemServices() : SimObject<IWbemServices>("IWbemServices", IID_IWbemServices_Sim) {}
    ~WbemServices() override
    {
        // Subscriptions outlive the services object that made them, but cannot be cancelled
        // through another one that happens to get its address.
        for (auto& subscription : WmiState().subscriptions) {
            if (subscription.services == this) {
                subscription.services = nullptr;
            }
        }
    }

    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, long, IWbemContext*, IWbemClassObject** ppObject,
                                        IWbemCallResult** ppCallResult) override
    {
        if (ppCallResult != nullptr) {
            *ppCallResult = nullptr;
        }
        if (ppObject == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppObject = nullptr;
        TakeTime("GetObject");
        if (M().ShouldFail("GetObject", [&] { return strObjectPath != nullptr ? Narrow(strObjectPath) : std::string(); })) {
            return WBEM_E_FAILED;
        }
        ObjectPath path;
        // A null path becomes empty text here and is refused as an invalid object path, not as an
        // invalid parameter.
        if (!ParseObjectPath(Text(strObjectPath), path)) {
            return WBEM_E_INVALID_OBJECT_PATH;
        }
        if (!path.keyName.empty()) {
            return GetInstance(path, ppObject);
        }
        ClassRef definition = FindClass(path.className);
        if (!definition) {
            return WBEM_E_NOT_FOUND;
        }
        *ppObject = new WbemObject(definition, true);
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, long, IWbemContext*,
                                         IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                                         IWbemCallResult** ppCallResult) override
    {
        if (ppCallResult != nullptr) {
            *ppCallResult = nullptr;
        }
        if (ppOutParams != nullptr) {
            *ppOutParams = nullptr;
        }
        if (strObjectPath == nullptr || strMethodName == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        TakeTime("ExecMethod");
        if (M().ShouldFail("ExecMethod", [&] { return strMethodName != nullptr ? Narrow(strMethodName) : std::string(); })) {
            return WBEM_E_FAILED;
        }
        ObjectPath path;
        if (!ParseObjectPath(strObjectPath, path)) {
            return WBEM_E_INVALID_OBJECT_PATH;
        }
        WbemObject* input = nullptr;
        if (pInParams != nullptr) {
            // Only objects made by this implementation can be passed as input, because the method
            // reads the values behind the interface. A null pInParams is allowed and reaches
            // ExecuteMethod as a null input.
            input = WbemObject::Of(pInParams);
            if (input == nullptr) {
                return WBEM_E_INVALID_PARAMETER;
            }
        }
        return ExecuteMethod(path, strMethodName, input, ppOutParams);
    }

    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, long,
                                                         IWbemContext*, IWbemObjectSink* pResponseHandler) override
    {
        if (strQueryLanguage == nullptr || strQuery == nullptr || pResponseHandler == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        TakeTime("ExecNotificationQueryAsync");
        std::wstring query = strQuery;
        // What the program did before it subscribed is seen by the deliveries to the sink.
        tsan::Release(pResponseHandler);
        bool stub = WmiState().stubs.count(pResponseHandler) != 0;
        // The Release above must come first: once the entry is in the list, a delivery can start
        // on another thread. It pairs with the Acquire on the same sink address in StartDelivery.
        // The journal entry below is written for failures too, with the result in hexadecimal.
        HRESULT result = Subscribe(strQueryLanguage, query, pResponseHandler);
        M().journal.Add("wmi subscribe", {{"query", Narrow(query)},
                                          {"stub", stub ? "1" : "0"},
                                          {"result", result == WBEM_S_NO_ERROR ? "ok" : Hex(result)}});
        return result;
    }

    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) override
    {
        if (pSink == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        TakeTime("CancelAsyncCall");
        if (M().ShouldFail("CancelAsyncCall")) {
            return WBEM_E_FAILED;
        }
        for (auto& subscription : WmiState().subscriptions) {
            // The call must come through the services object that subscribed, with the same sink
            // pointer. One call ends one subscription: a sink subscribed twice needs two calls,
            // and a third returns WBEM_E_NOT_FOUND.
            if (subscription.active && subscription.sink == pSink && subscription.services == this) {
                // The entry is retired before the sink is called, since SetStatus runs program
                // code that may subscribe or cancel again. It stays in the list with a null sink,
                // so other loops must test active before they touch the sink.
                subscription.active = false;
                M().journal.Add("wmi cancel", {{"query", Narrow(subscription.query)}});
                IWbemObjectSink* sink = subscription.sink;
                subscription.sink = nullptr;
                // The final status goes out while the subscription's reference still holds the
                // sink; the Release after it may destroy the sink. Deliveries already held or in
                // flight have references of their own, so Indicate can still arrive after this
                // status.
                sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
                sink->Release();
                return WBEM_S_NO_ERROR;
            }
        }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, long, IWbemContext*, IWbemServices**,
                                            IWbemCallResult**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(long, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, long, IWbemContext*, IWbemCallResult**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, long, IWbemContext*, IEnumWbemClassObject**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, long, IWbemContext*, IWbemCallResult**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, long, IWbemContext*, IEnumWbemClassObject**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR, long, IWbemContext*, IEnumWbemClassObject**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, long, IWbemContext*,
                                                    IEnumWbemClassObject**) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override
    {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // Checks from the outside in, so the result tells which part was wrong: the language, the
    // query's form, the class, or a class that is no event. A failure leaves neither a reference
    // nor an entry behind.
    HRESULT Subscribe(const std::wstring& language, const std::wstring& query, IWbemObjectSink* sink)
    {
        if (M().ShouldFail("ExecNotificationQueryAsync", [&] { return Narrow(query); })) {
            return WBEM_E_FAILED;
        }
        if (!EqualsNoCase(language, L"WQL")) {
            return WBEM_E_INVALID_QUERY_TYPE;
        }
        std::wstring eventClass;
        if (!ParseEventQuery(query, eventClass)) {
            return WBEM_E_INVALID_QUERY;
        }
        ClassRef definition = FindClass(eventClass);
        if (!definition) {
            return WBEM_E_INVALID_CLASS;
        }
        if (!definition->isEvent) {
            return WBEM_E_NOT_EVENT_CLASS;
        }
        // This reference belongs to the list entry and is given back by CancelAsyncCall. The
        // services pointer in the entry is not counted; the destructor of the services object
        // clears it instead. The class name is stored as the definition spells it.
        sink->AddRef();
        WmiState().subscriptions.push_back({&CurrentProcess(), this, sink, query, definition->name, true});
        return WBEM_S_NO_ERROR;
    }
};

// --- The locator -------------------------------------------------------------------------------

class WbemLocator : public SimObject<IWbemLocator> {
public:
    WbemLocator() : SimObject<IWbemLocator>("IWbemLocator", IID_IWbemLocator_Sim) {}

    // Only the namespace decides the outcome; user, password, locale, flags, authority and context
    // are ignored. Every success returns a new services object, so a program that connects twice
    // cannot cancel through one what it subscribed through the other.
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, long,
                                            const BSTR, IWbemContext*, IWbemServices** ppNamespace) override
    {
        if (ppNamespace == nullptr || strNetworkResource == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *ppNamespace = nullptr;
        TakeTime("ConnectServer");
        if (M().ShouldFail("ConnectServer", [&] { return Narrow(strNetworkResource); })) {
            return WBEM_E_TRANSPORT_FAILURE;
        }
        if (!NamespaceExists(strNetworkResource)) {
            return WBEM_E_INVALID_NAMESPACE;
        }
        *ppNamespace = new WbemServices();
        return WBEM_S_NO_ERROR;
    }
};

// --- The unsecured apartment -------------------------------------------------------------------

// Stands between WMI and a program's sink: WMI calls the stub, the stub calls the sink. It holds
// a reference on the sink for as long as it lives.
class SinkStub : public SimObject<IWbemObjectSink> {
public:
    explicit SinkStub(IUnknown* target) : SimObject<IWbemObjectSink>("IWbemObjectSink stub", IID_IWbemObjectSink_Sim)
    {
        // Recording the address lets ExecNotificationQueryAsync journal whether a program
        // subscribed with a stub or with its bare sink.
        WmiState().stubs.insert(static_cast<IWbemObjectSink*>(this));
        void* sink = nullptr;
        // A successful QueryInterface already adds the reference that the stub keeps. An object
        // that is no sink is kept in other_ with an explicit AddRef instead. So one of the two
        // pointers is set, and the destructor releases just that one.
        if (SUCCEEDED(target->QueryInterface(IID_IWbemObjectSink_Sim, &sink)) && sink != nullptr) {
            sink_ = static_cast<IWbemObjectSink*>(sink);
        } else {
            target->AddRef();
            other_ = target;
        }
    }
    ~SinkStub() override
    {
        WmiState().stubs.erase(static_cast<IWbemObjectSink*>(this));
        if (sink_ != nullptr) {
            sink_->Release();
        }
        if (other_ != nullptr) {
            other_->Release();
        }
    }

    HRESULT STDMETHODCALLTYPE Indicate(long lObjectCount, IWbemClassObject** apObjArray) override
    {
        // No null test is needed for callers that got the interface through QueryInterface,
        // because Cast refuses it when there is no sink behind the stub. The sink's own result
        // goes back unchanged.
        return sink_->Indicate(lObjectCount, apObjArray);
    }
    HRESULT STDMETHODCALLTYPE SetStatus(long lFlags, HRESULT hResult, BSTR strParam,
                                        IWbemClassObject* pObjParam) override
    {
        return sink_->SetStatus(lFlags, hResult, strParam, pObjParam);
    }

protected:
    void* Cast(REFIID riid) override
    {
        if (riid == IID_IWbemObjectSink_Sim && sink_ == nullptr) {
            return nullptr;   // the object behind the stub is no sink
        }
        return SimObject<IWbemObjectSink>::Cast(riid);
    }

private:
    IWbemObjectSink* sink_ = nullptr;
    IUnknown* other_ = nullptr;
};

class UnsecuredApartment : public SimObject<IUnsecuredApartment> {
public:
    UnsecuredApartment() : SimObject<IUnsecuredApartment>("IUnsecuredApartment", IID_IUnsecuredApartment_Sim) {}

    // Succeeds even for an object that is no sink; the caller learns that only when it asks the
    // stub for IWbemObjectSink. The result is a plain IUnknown, so that query is needed before
    // subscribing.
    HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) override
    {
        if (ppStub == nullptr) {
            return E_POINTER;
        }
        *ppStub = nullptr;
        if (pObject == nullptr) {
            return E_INVALIDARG;
        }
        if (M().ShouldFail("CreateObjectStub")) {
            return E_OUTOFMEMORY;
        }
        *ppStub = static_cast<IUnknown*>(new SinkStub(pObject));
        return S_OK;
    }
};

template <typename Object>
HRESULT Create(REFIID riid, void** object)
{
    auto* created = new Object();
    HRESULT result = created->QueryInterface(riid, object);
    // A new object starts with one reference and QueryInterface adds the caller's. Dropping the
    // first leaves the caller as sole owner, or destroys the object when the requested interface
    // is not supported.
    created->Release();
    return result;
}

void SetUpWbem(Machine& machine)
{
    machine.RegisterComClass(CLSID_WbemLocator_Sim, Create<WbemLocator>);
    machine.RegisterComClass(CLSID_UnsecuredApartment_Sim, Create<UnsecuredApartment>);
}

// Constructing this global hands SetUpWbem over, so no explicit call is needed to make the two
// classes creatable through COM.
MachineSetup wbemSetup(SetUpWbem);

// Calls the sink with the objects of one delivery, on a thread of the subscribing process.
void StartDelivery(Process& process, IWbemObjectSink* sink, const EventIds& ids)
{
    // The ids are captured by value because the caller's list may be gone by the time the thread
    // runs. The sink is captured as a bare pointer, so the caller must have added a reference,
    // which the thread releases at its end.
    StartPlatformThread(process, [sink, ids] {
        std::vector<IWbemClassObject*> objects;
        for (const auto& id : ids) {
            objects.push_back(NewEventObject(id));
        }
        M().journal.Add("wmi deliver", {{"count", std::to_string(objects.size())}});
        tsan::Acquire(sink);
        // All events of a delivery arrive in one call. An empty list still makes the call, with a
        // count of 0 and a null array. The objects are released right afterwards, so a sink that
        // wants to keep one must add its own reference.
        sink->Indicate(static_cast<long>(objects.size()), objects.empty() ? nullptr : objects.data());
        for (IWbemClassObject* object : objects) {
            object->Release();
        }
        sink->Release();
    });
}

}  // namespace

// Starts one delivery for each active subscription to the class and returns how many, counting the
// held ones. With two subscriptions and three ids the result is 2, and each sink gets three event
// objects of its own. Subscriptions of ended processes are skipped.
int Deliver(const std::wstring& eventClass, const EventIds& ids, bool hold)
{
    int started = 0;
    State& state = WmiState();
    for (auto& subscription : state.subscriptions) {
        // The active test comes first and guards the AddRef below, since a cancelled entry has a
        // null sink.
        if (!subscription.active || subscription.process->ended || !EqualsNoCase(subscription.eventClass, eventClass)) {
            continue;
        }
        // The reference of a call in flight.
        subscription.sink->AddRef();
        if (hold) {
            // Holding captures the sink now, so a subscription cancelled before ReleaseHeld still
            // gets this delivery.
            state.held.push_back({subscription.process, subscription.sink, eventClass, ids});
        } else {
            StartDelivery(*subscription.process, subscription.sink, ids);
        }
        ++started;
    }
    return started;
}

int ReleaseHeld()
{
    std::vector<HeldDelivery> held;
    // The list is taken whole before any thread starts. A delivery held while this loop runs goes
    // into the new, empty list and waits for the next call, and the loop never walks a vector that
    // is growing.
    held.swap(WmiState().held);
    int started = 0;
    for (auto& delivery : held) {
        // The process may have ended since the delivery was held, so this is tested again. Such a
        // delivery is not started and not counted.
        if (delivery.process->ended) {
            continue;
        }
        StartDelivery(*delivery.process, delivery.sink, delivery.ids);
        ++started;
    }
    return started;
}

// Counts the subscriptions of one process, or of all processes when it is null. It skips cancelled
// entries and ended processes as Deliver does, so the number matches what can still receive
// events.
int CountSubscriptions(const Process* process)
{
    int count = 0;
    for (const auto& subscription : WmiState().subscriptions) {
        if (subscription.active && !subscription.process->ended && (process == nullptr || subscription.process == process)) {
            ++count;
        }
    }
    return count;
}

}  // namespace winsim::wbem
