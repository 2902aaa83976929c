// Small owners for COM pointers, BSTRs and VARIANTs. Move-only; the out-parameter accessors
// insist that the owner is empty, so reusing one cannot leak.
#pragma once
#include <windows.h>
#include <oleauto.h>

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            pointer_ = other.pointer_;
            other.pointer_ = nullptr;
        }
        return *this;
    }

    T* Get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // For functions that return an interface through T**.
    T** Receive()
    {
        Reset();
        return &pointer_;
    }
    // For CoCreateInstance and QueryInterface, which take void**.
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

    void Reset()
    {
        if (pointer_ != nullptr) {
            T* pointer = pointer_;
            pointer_ = nullptr;
            pointer->Release();
        }
    }

private:
    T* pointer_ = nullptr;
};

class ScopedBstr {
public:
    ScopedBstr() = default;
    // A BSTR made for one call. Get() is null when the allocation failed; callers treat that as
    // a failure of the call.
    explicit ScopedBstr(const WCHAR* text) : bstr_(SysAllocString(text)) {}
    ~ScopedBstr() { Reset(); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;

    BSTR Get() const { return bstr_; }
    BSTR* Receive()
    {
        Reset();
        return &bstr_;
    }
    void Reset()
    {
        if (bstr_ != nullptr) {
            SysFreeString(bstr_);
            bstr_ = nullptr;
        }
    }

private:
    BSTR bstr_ = nullptr;
};

class ScopedVariant {
public:
    ScopedVariant() { VariantInit(&variant_); }
    ~ScopedVariant() { VariantClear(&variant_); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;

    VARIANT& Get() { return variant_; }
    VARIANT* Receive()
    {
        VariantClear(&variant_);
        return &variant_;
    }
    void Clear() { VariantClear(&variant_); }

private:
    VARIANT variant_;
};

// A value's number when it holds an integer of any width, read by its own type; false for
// anything else (VT_NULL, VT_EMPTY, a string...), whose bytes hold no number: WMI hands back a
// property or output that was left unset as VT_NULL, and VariantInit leaves the value's bytes
// as they were.
inline bool VariantInteger(const VARIANT& value, LONG& number)
{
    switch (value.vt) {
    case VT_I4:
    case VT_INT: number = value.lVal; return true;
    case VT_UI4:
    case VT_UINT: number = static_cast<LONG>(value.ulVal); return true;
    case VT_I2: number = value.iVal; return true;
    case VT_UI2: number = value.uiVal; return true;
    case VT_I1: number = value.cVal; return true;
    case VT_UI1: number = value.bVal; return true;
    default: return false;
    }
}
