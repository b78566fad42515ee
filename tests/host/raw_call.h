// Calls an interface operation by its slot number through the raw table, the
// way a host written in another language would: the table pointer is the
// object's first word and `this` is the first argument on the stack.
#pragma once

#include <cstdint>

namespace testhost {

inline void* SlotAddress(const void* object, unsigned slot) {
    void* const* table = *static_cast<void* const* const*>(object);
    return table[slot];
}

template <typename R, typename... Args>
R RawCall(void* object, unsigned slot, Args... args) {
    typedef R (*Function)(void*, Args...);
    Function function = reinterpret_cast<Function>(SlotAddress(object, slot));
    return function(object, args...);
}

// RawCall with the slot's signature (without `this`) stated: every argument
// is converted to its parameter's type first, so a value of another width (a
// 32-bit size where the slot takes 64 bits) cannot move the arguments after
// it to other stack slots in the 32-bit build; a conversion that could lose
// bits does not compile.
template <typename Signature>
struct TypedSlot;
template <typename R, typename... Params>
struct TypedSlot<R(Params...)> {
    template <typename... Args>
    static R Call(void* object, unsigned slot, Args&&... args) {
        static_assert(sizeof...(Args) == sizeof...(Params), "the slot takes another number of arguments");
        return RawCall<R, Params...>(object, slot, Params{static_cast<Args&&>(args)}...);
    }
};
template <typename Signature, typename... Args>
auto SlotCall(void* object, unsigned slot, Args&&... args) {
    return TypedSlot<Signature>::Call(object, slot, static_cast<Args&&>(args)...);
}

// The IUnknownCIM slots every component interface starts with.
enum UnknownSlot : unsigned {
    SLOT_QUERY_INTERFACE = 2,
    SLOT_GET_CLASS_ID = 3,
    SLOT_RELEASE = 4,
    SLOT_ADD_REF = 5,
    SLOT_GET_ERROR = 6,
    SLOT_CLEAR_ERROR = 7,
    SLOT_CREATE_INSTANCE = 8,
};

// The error record as a host reads it.
struct RawErrorRecord {
    uint8_t set;
    uint32_t code;
    uint8_t detailSet;
    uint32_t detail;
};
static_assert(sizeof(RawErrorRecord) == 16, "host view of the error record");

}  // namespace testhost
