/*
 * Runs POSIX regcomp and regexec behind a reference-counted component and registers a factory that
 * hands it out. Options gathered by SetOption take effect at the next Compile, and Match then
 * stores the offsets that GroupStart and GroupEnd read. The live count follows the construction
 * and destruction of the components.
 */
#include "host/machine/regex_component_double.h"

#include <cstring>

namespace testhost {

PosixRegexComponent::~PosixRegexComponent() {
    if (m_compiled) regfree(&m_regex);
    --*m_live;
}

u32 PosixRegexComponent::QueryInterface(u32 number, void** out) {
    if (number != IID_UNKNOWN && number != IID_REGEX) {
        *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    // The count starts at 0, so this first reference is what makes a new component owned.
    AddRef();
    *out = this;
    return RESULT_OK;
}

u32 PosixRegexComponent::Release() {
    if (m_count == 0) return 0;
    if (--m_count == 0) {
        delete this;
        return 0;
    }
    return m_count;
}

void PosixRegexComponent::Reset() {
    if (m_compiled) regfree(&m_regex);
    m_compiled = false;
    options.clear();
    m_groups.clear();
}

bool PosixRegexComponent::Compile(const char* pattern) {
    // Frees the earlier pattern but keeps the options, which Reset clears.
    if (m_compiled) regfree(&m_regex);
    m_compiled = false;
    patterns.push_back(pattern);
    int flags = REG_EXTENDED;
    for (u32 option : options)
        if (option == REGEX_OPTION_CASE_INSENSITIVE) flags |= REG_ICASE;
    if (regcomp(&m_regex, pattern, flags) != 0) return false;
    m_compiled = true;
    return true;
}

i32 PosixRegexComponent::Match(const u8* subject, u32 length) {
    m_groups.clear();
    if (!m_compiled) return -1;
    ++matches;
    // One slot for the whole match plus one for each subexpression: "(a)(b)" gives 3, which is
    // also the answer on success.
    std::vector<regmatch_t> groups(m_regex.re_nsub + 1);
    groups[0].rm_so = 0;
    groups[0].rm_eo = static_cast<regoff_t>(length);
    // A terminated copy: the subject need not end in a zero byte.
    const std::string text(reinterpret_cast<const char*>(subject), length);
    // REG_STARTEND takes the range from groups[0], so a zero byte inside the subject does not end
    // the search.
    if (regexec(&m_regex, text.c_str(), groups.size(), groups.data(), REG_STARTEND) != 0) return -1;
    m_groups = groups;
    return static_cast<i32>(groups.size());
}

RegexComponentClass::RegexComponentClass(TestClassRegistry& registry)
    : m_registry(registry), m_factory(HOST_CLASS_REGEX) {
    m_factory.SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        if (interfaceNumber != IID_REGEX) return RESULT_NO_INTERFACE;
        // The component counts itself down through this pointer, so the class object must outlive
        // it.
        PosixRegexComponent* component = new PosixRegexComponent(&m_live);
        m_last = component;
        return component->QueryInterface(IID_REGEX, out);
    });
    m_registry.Register(HOST_CLASS_REGEX, &m_factory);
}

RegexComponentClass::~RegexComponentClass() { m_registry.Forget(HOST_CLASS_REGEX); }

}  // namespace testhost
