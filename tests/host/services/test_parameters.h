// Builds the ParameterList a host hands over, item by item. The items stay in
// the builder; a CParameterHandler built from List() points into them, so add
// every item before building the table.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "runtime/host/parameter_handler.h"

namespace testhost {

class ParameterListBuilder {
public:
    // A number value (length as given, 0 by default).
    ParameterListBuilder& Add(u16 number, addr_word value, u32 length = 0);
    // The address of a value and its length.
    ParameterListBuilder& AddPointer(u16 number, const void* value, u32 length);
    // A text: its address and its length without the terminator.
    ParameterListBuilder& AddText(u16 number, const char* text) {
        return AddPointer(number, text, static_cast<u32>(strlen(text)));
    }

    const ParameterList* List();
    size_t Count() const { return m_items.size(); }
    const std::vector<ParameterItem>& Items() const { return m_items; }

private:
    std::vector<ParameterItem> m_items;
    ParameterList m_list = {0, 0, nullptr};
};

// A builder with its parameter table: add items, then Handler() builds the
// table once from them.
class TestParameters : public ParameterListBuilder {
public:
    CParameterHandler* Handler();

private:
    std::optional<CParameterHandler> m_handler;
};

}  // namespace testhost
