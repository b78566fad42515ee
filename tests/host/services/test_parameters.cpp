/*
 * Collects numbered items in a vector, presents them as a counted list and builds the parameter
 * table from that list on first request.
 */
#include "host/services/test_parameters.h"

namespace testhost {

ParameterListBuilder& ParameterListBuilder::Add(u16 number, addr_word value, u32 length) {
    m_items.push_back(ParameterItem{sizeof(ParameterItem), number, length, value});
    return *this;
}

ParameterListBuilder& ParameterListBuilder::AddPointer(u16 number, const void* value, u32 length) {
    return Add(number, AddressWord(value), length);
}

const ParameterList* ParameterListBuilder::List() {
    // Refilled on each call, because a later Add can move the vector's storage and leave an
    // earlier items pointer dangling.
    m_list.reserved = 0;
    m_list.count = static_cast<u16>(m_items.size());
    m_list.items = m_items.empty() ? nullptr : m_items.data();
    return &m_list;
}

CParameterHandler* TestParameters::Handler() {
    if (!m_handler) m_handler.emplace(List());
    return &*m_handler;
}

}  // namespace testhost
