// Shared single-word variables: read and written whole with sequentially consistent atomics,
// never under a lock. Only for 32-bit values, floats and handles. The generic builtins take
// floats as well as integers and pointers; a word of this size is lock-free on every target.
#pragma once

template <typename T>
inline T AtomicLoad(const T& variable)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    T value;
    __atomic_load(&variable, &value, __ATOMIC_SEQ_CST);
    return value;
}

// Adds one and returns the new value.
template <typename T>
inline T AtomicIncrement(T& variable)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    return __atomic_add_fetch(&variable, 1, __ATOMIC_SEQ_CST);
}

// Takes one away and returns the new value.
template <typename T>
inline T AtomicDecrement(T& variable)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    return __atomic_sub_fetch(&variable, 1, __ATOMIC_SEQ_CST);
}

// Stores `value` and returns what the variable held before.
template <typename T, typename U>
inline T AtomicExchange(T& variable, U value)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    return __atomic_exchange_n(&variable, static_cast<T>(value), __ATOMIC_SEQ_CST);
}

// Stores `desired` only if the variable holds `expected`; true when it did.
template <typename T, typename U, typename V>
inline bool AtomicCompareExchange(T& variable, U expected, V desired)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    T seen = static_cast<T>(expected);
    return __atomic_compare_exchange_n(&variable, &seen, static_cast<T>(desired), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

template <typename T, typename U>
inline void AtomicStore(T& variable, U value)
{
    static_assert(sizeof(T) <= sizeof(void*), "single words only");
    T converted = static_cast<T>(value);
    __atomic_store(&variable, &converted, __ATOMIC_SEQ_CST);
}
