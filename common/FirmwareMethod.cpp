#include "common/FirmwareMethod.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "common/ComWrappers.h"
#include "common/FirmwareInterface.h"
#include "common/WmiIds.h"

void CopyFirmwareName(WCHAR (&target)[FIRMWARE_NAME_CHARS], const WCHAR* text)
{
    int i = 0;
    for (; i < FIRMWARE_NAME_CHARS - 1 && text[i] != 0; ++i) {
        target[i] = text[i];
    }
    target[i] = 0;
}

namespace {

// Callers keep the counts within the record; a count outside it is held to it all the same,
// so that no call reads or writes past the arrays.
LONG ParameterCount(LONG count)
{
    if (count < 0) {
        return 0;
    }
    return count > FIRMWARE_MAX_PARAMETERS ? FIRMWARE_MAX_PARAMETERS : count;
}

}  // namespace

// Every interface and string is owned by a wrapper, so each early return releases what was
// obtained so far; the wrappers are declared so that they go in the order of the last step:
// outputs, inputs, input signature, class, services, locator, then the two strings.
int InvokeFirmwareMethod(FirmwareMethodCall& call)
{
    const LONG inCount = ParameterCount(call.inCount);
    const LONG outCount = ParameterCount(call.outCount);
    ScopedBstr objectPath;
    ScopedBstr methodName;

    // The locator.
    ComPtr<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(ids::CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, ids::IID_IWbemLocator,
                                locator.ReceiveVoid()))) {
        return 0;
    }

    // The connection.
    ComPtr<IWbemServices> services;
    {
        ScopedBstr resource(FIRMWARE_NAMESPACE);
        if (resource.Get() == nullptr ||
            FAILED(locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                          services.Receive())) ||
            !services) {
            return 0;
        }
    }

    // The proxy's security.
    if (FAILED(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
        return 0;
    }

    // The class definition.
    ComPtr<IWbemClassObject> classDefinition;
    {
        ScopedBstr className(FIRMWARE_CLASS);
        if (className.Get() == nullptr ||
            FAILED(services->GetObject(className.Get(), 0, nullptr, classDefinition.Receive(), nullptr)) ||
            !classDefinition) {
            return 0;
        }
    }

    // The input signature. A method without inputs has none, and nothing could be spawned from it.
    ComPtr<IWbemClassObject> inSignature;
    if (FAILED(classDefinition->GetMethod(call.methodName, 0, inSignature.Receive(), nullptr)) || !inSignature) {
        return 0;
    }

    // The input object.
    ComPtr<IWbemClassObject> inParams;
    if (FAILED(inSignature->SpawnInstance(0, inParams.Receive())) || !inParams) {
        return 0;
    }

    // The inputs: all are put; the last one decides.
    HRESULT putResult = S_OK;
    for (LONG i = 0; i < inCount; ++i) {
        ScopedVariant value;
        value.Get().vt = VT_I4;
        value.Get().lVal = call.inValues[i];
        putResult = inParams->Put(call.inNames[i], 0, &value.Get(), 0);
    }
    if (FAILED(putResult)) {
        return 0;
    }

    // The call.
    *objectPath.Receive() = SysAllocString(FIRMWARE_OBJECT_PATH);
    *methodName.Receive() = SysAllocString(call.methodName);
    if (objectPath.Get() == nullptr || methodName.Get() == nullptr) {
        return 0;
    }
    ComPtr<IWbemClassObject> outParams;
    if (FAILED(services->ExecMethod(objectPath.Get(), methodName.Get(), 0, nullptr, inParams.Get(),
                                    outParams.Receive(), nullptr))) {
        return 0;
    }

    // The outputs: any one that can be read as an integer makes the call a success.
    if (outCount == 0) {
        return 1;
    }
    int result = 0;
    for (LONG i = 0; i < outCount && outParams; ++i) {
        // An output that the firmware left unset must not read as 0: for the rotation lock, 0
        // means that rotation is free.
        ScopedVariant value;
        LONG number = 0;
        if (SUCCEEDED(outParams->Get(call.outNames[i], 0, &value.Get(), nullptr, nullptr)) &&
            VariantInteger(value.Get(), number)) {
            call.outValues[i] = number;
            result = 1;
        }
    }
    return result;
}

int ReadRotationLock(BOOL* locked)
{
    FirmwareMethodCall call = {};
    CopyFirmwareName(call.methodName, FIRMWARE_DEVICE_STATUS_METHOD);
    CopyFirmwareName(call.inNames[0], FIRMWARE_DEVICE_ID_PARAMETER);
    call.inValues[0] = DEVICE_ROTATION_LOCK;
    CopyFirmwareName(call.outNames[0], FIRMWARE_CONTROL_PARAMETER);
    call.inCount = 1;
    call.outCount = 1;
    if (InvokeFirmwareMethod(call) != 1) {
        return 0;
    }
    *locked = (call.outValues[0] & 0xFFFF) != 0 ? TRUE : FALSE;
    return 1;
}
