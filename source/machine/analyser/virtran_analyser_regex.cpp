// The analyser's regular-expression operations over the host's regex
// component: matching a pattern against file bytes or a program buffer,
// Perl-like substitution into a buffer, and the match data handed to the
// marker registers.
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/memory_manager_interface.h"
#include "runtime/text/tstring.h"
#include "scanaccess/objects/file_buffer_plus.h"

// Runs the interpreter's regex instruction: operation 2 compiles a pattern and matches it against
// file bytes or a program buffer, with optional substitution, and operation 1 then hands one match
// or group to two registers. RegexOperation decodes the operands, RegexMatch drives the host
// component, and RegexSubstitute builds its output in m_substitution, which replaces the subject
// only at the end. m_regex keeps the component, read buffer, counts, recorded spans and base from
// one instruction to the next, so operation 1 depends on what the latest match left there. The
// read buffer goes back to the memory manager that allocated it.
RegexMatchList::~RegexMatchList() {
    if (component) component->Release();
    if (buffer && memory) memory->Free(buffer);
}

// Component and buffer are made on first use and then kept. They are tested separately, so a call
// after a failed buffer allocation keeps the component and retries only the buffer.
bool CVirtranFileAnalyser::CreateRegexComponent() {
    if (m_regex.component && m_regex.buffer) return true;
    if (!m_regex.component) {
        if (!m_context || !m_context->host) return false;
        void* out = nullptr;
        if (CreateComponent(&out, HOST_CLASS_REGEX, IID_REGEX, m_context->host, nullptr) != 0 || !out) return false;
        m_regex.component = static_cast<IRegexComponent*>(out);
        m_regex.component->Attach(m_context);
    }
    if (!m_regex.buffer && m_context && m_context->memoryManager) {
        m_regex.memory = m_context->memoryManager;
        m_regex.buffer = static_cast<u8*>(m_regex.memory->Allocate(VM_REGEX_BUFFER_SIZE));
    }
    return m_regex.component && m_regex.buffer;
}

// Reads one slash-delimited field. On entry index is at the opening slash, on success at the
// closing one, which also opens the next field: "s/ab/c/g" from index 1 gives "ab" with index 4,
// then "c" with index 6, and the flag letters start at 7. Without a closing slash it returns false
// and index is unchanged, though out may hold part of the text.
bool CVirtranFileAnalyser::ParseSlashField(TString& out, const char* text, u32 length, u32& index) {
    if (!text || index >= length || text[index] != '/') return false;
    out.Truncate(0);
    for (u32 i = index + 1; i < length; ++i) {
        char c = text[i];
        // Only an escaped slash is unwrapped here. Other escapes keep their backslash, because the
        // regex compiler or RegexSubstitute interprets them later.
        if (c == '\\' && i + 1 < length && text[i + 1] == '/') {
            if (!out.AppendChar('/')) return false;
            ++i;
            continue;
        }
        if (c == '/') {
            index = i;
            return true;
        }
        if (!out.AppendChar(c)) return false;
    }
    return false;
}

namespace {

bool IsOctal(u8 c) { return c >= '0' && c <= '7'; }

// Returns -1 for a byte that is no hex digit, which is how the escape loop in RegexSubstitute
// knows where the number ends.
int HexValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Group g of the last match as offsets in a subject of `length` bytes;
// false when the group took no part or lies outside.
bool GroupSpan(IRegexComponent* regex, u32 group, u32 length, u32* from, u32* to) {
    const i32 start = regex->GroupStart(group);
    const i32 end = regex->GroupEnd(group);
    // The sign tests come before the cast, so a negative end cannot pass as a huge unsigned value.
    // An empty group, with start equal to end, is accepted.
    if (start < 0 || end < start || static_cast<u32>(end) > length) return false;
    *from = static_cast<u32>(start);
    *to = static_cast<u32>(end);
    return true;
}

}  // namespace

// Appends to m_substitution the subject text since the previous match, then the expanded
// replacement. Group offsets count from subject + start, while copyPosition counts from subject
// itself. Calls of a global run share m_substitution and copyPosition, so they must come in
// subject order; the text after the last match is left to RegexOperation.
void CVirtranFileAnalyser::RegexSubstitute(i32 groups, u32 flags, const u8* replacement, u32 replacementLength,
                                           const u8* subject, u32 start, bool& failed) {
    (void)flags;
    IRegexComponent* regex = m_regex.component;
    u8* out = m_substitution.Data();
    const u32 capacity = m_substitution.Capacity();
    u32 used = m_substitution.Used();
    const u32 left = m_regex.subjectLength - start;
    u32 matchFrom = 0, matchTo = 0;
    if (!out || !GroupSpan(regex, 0, left, &matchFrom, &matchTo)) {
        failed = true;
        return;
    }
    // 1. The subject up to the match.
    const u32 matchAt = start + matchFrom;
    // With start 3, copyPosition 3 and matchFrom 2, matchAt is 5, so bytes 3 and 4 are the
    // unmatched stretch between the two matches.
    if (matchAt > m_regex.copyPosition) {
        const u32 n = matchAt - m_regex.copyPosition;
        if (n <= capacity - used) {
            memcpy(out + used, subject + m_regex.copyPosition, n);
            used += n;
        }
        m_regex.copyPosition = matchAt;
    }
    // 2. The replacement, expanded while there is room.
    const u32 begin = used;
    for (u32 i = 0; i < replacementLength && used < capacity; ++i) {
        const u8 c = replacement[i];
        if (c == '$') {
            u32 group = 0, digits = 0;
            // Takes as many digits as it can, up to three: "$12" means group 12, not group 1
            // followed by a '2'. "$0" is the whole match.
            while (digits < 3 && i + 1 < replacementLength && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
                group = group * 10 + (replacement[++i] - '0');
                ++digits;
            }
            // Valid group numbers run from 0 to groups - 1. A bare dollar or a higher number fails
            // the whole substitution, and RegexOperation then leaves the program buffer as it was.
            // A literal dollar has to be written "\$".
            if (digits == 0 || groups < 0 || group >= static_cast<u32>(groups)) {
                failed = true;
                break;
            }
            u32 from = 0, to = 0;
            // A group that took no part in the match expands to nothing and is no error.
            if (!GroupSpan(regex, group, left, &from, &to)) continue;
            u32 n = to - from;
            // Cutting the copy to the room left keeps used at or below capacity, so capacity -
            // used cannot wrap in later steps.
            if (n > capacity - used) n = capacity - used;
            memcpy(out + used, subject + start + from, n);
            used += n;
            continue;
        }
        if (c != '\\') {
            out[used++] = c;
            continue;
        }
        // A lone backslash at the very end has nothing to escape and is written as it stands.
        if (i + 1 >= replacementLength) {
            out[used++] = '\\';
            continue;
        }
        const u8 e = replacement[++i];
        // Starting from the escaped byte itself makes an escape without special meaning, such as
        // "\$" or "\\", produce that byte.
        u32 value = e;
        if (IsOctal(e)) {
            value = e - '0';
            // At most three octal digits, the first included: "\101" goes 1, 8, 65 and writes 'A'.
            // A larger value is cut to its low byte on storing, so "\777" (511) writes 255.
            for (u32 k = 1; k < 3 && i + 1 < replacementLength && IsOctal(replacement[i + 1]); ++k)
                value = value * 8 + (replacement[++i] - '0');
        } else if (e == 'x') {
            value = 0;
            // At most two hex digits: "\x41" gives 4 * 16 + 1 = 65. With no hex digit after the
            // 'x' the value stays 0 and a zero byte is written.
            for (u32 k = 0; k < 2 && i + 1 < replacementLength && HexValue(replacement[i + 1]) >= 0; ++k)
                value = value * 16 + static_cast<u32>(HexValue(replacement[++i]));
        } else {
            switch (e) {
                case 'a': value = 7; break;
                case 'b': value = 8; break;
                case 'e': value = 27; break;
                case 'f': value = 12; break;
                case 'n': value = 10; break;
                case 'r': value = 13; break;
                case 't': value = 9; break;
                default: break;
            }
        }
        out[used++] = static_cast<u8>(value);
    }
    m_substitution.SetUsed(used);
    // 3. Past the match.
    m_regex.copyPosition = start + matchTo;
    // The recorded span is that of the expanded replacement in the output, not of the match in the
    // old subject, so operation 1 points at the new text once the output has been copied back.
    m_regex.Append(begin, used - begin);
}

// The meaning of matchCount depends on the mode. A global run counts matches and records their
// spans; a single match stores the group count returned by the component and records no span,
// which operation 1 uses to tell the two apart. A single substitution counts as 1.
u32 CVirtranFileAnalyser::RegexMatch(u32 flags, const char* pattern, const u8* replacement, u32 replacementLength,
                                     const u8* subject, u32 length, bool& failed) {
    IRegexComponent* regex = m_regex.component;
    // Cleared before any check, so a bad pattern leaves no earlier match for operation 1 to read.
    m_regex.count = 0;
    m_regex.matchCount = 0;
    if (!regex || !pattern) {
        failed = true;
        return 0;
    }
    regex->Reset();
    regex->SetOption(REGEX_OPTION_DEFAULT);
    if (flags & REGEX_CASE_INSENSITIVE) regex->SetOption(REGEX_OPTION_CASE_INSENSITIVE);
    if (!regex->Compile(pattern)) {
        failed = true;
        return 0;
    }
    m_regex.subjectLength = length;
    const bool substitute = (flags & REGEX_SUBSTITUTE) != 0;
    if (flags & REGEX_GLOBAL) {
        u32 offset = 0;
        // An empty subject never enters this loop, whereas the single match below still passes it
        // to the component.
        while (offset < length && m_regex.count < VM_REGEX_MATCH_LIMIT) {
            // Each round hands over only the remaining subject, so the spans that come back are
            // relative to offset and need it added before they are recorded.
            const i32 groups = regex->Match(subject + offset, length - offset);
            if (groups < 0) break;
            u32 from = 0, to = 0;
            if (!GroupSpan(regex, 0, length - offset, &from, &to)) {
                failed = true;
                break;
            }
            ++m_regex.matchCount;
            if (substitute) {
                RegexSubstitute(groups, flags, replacement, replacementLength, subject, offset, failed);
                if (failed) break;
            } else {
                m_regex.Append(offset + from, to - from);
            }
            // An empty match moves one byte on.
            offset += to > from ? to : to + 1;
        }
        return m_regex.matchCount;
    }
    const i32 groups = regex->Match(subject, length);
    // A negative result means no match, not an error: failed stays clear.
    if (groups < 0) return 0;
    m_regex.matchCount = static_cast<u32>(groups);
    if (substitute) {
        RegexSubstitute(groups, flags, replacement, replacementLength, subject, 0, failed);
        m_regex.matchCount = 1;
    }
    return m_regex.matchCount;
}

// Collects total bytes of inline text, first from behind the 15-byte head of this instruction,
// then from the instructions that follow. vm.next moves past those carriers only on success, so
// that the interpreter does not go on to execute them.
bool CVirtranFileAnalyser::RegexText(CVirtranInterpreter& vm, const u8* instruction, CBufferStorage& text,
                                     u32 total) {
    if (!text.Allocate(total + 1)) return false;
    u8* out = text.Data();
    const u32 size = vm.InstructionSize();
    u32 have = 0;
    if (size > 15) {
        // An instruction of 20 bytes with a total of 12 gives 5 bytes here and leaves 7 for the
        // loop. If all the text fits here, the loop is skipped and vm.next keeps its value.
        have = size - 15 < total ? size - 15 : total;
        memcpy(out, instruction + 15, have);
    }
    // The rest in the following instructions: a byte count at [3], the text
    // from [4].
    const u8* next = vm.next;
    while (have < total) {
        if (!vm.InCode(next)) return false;
        const u8* op = next;
        // A prefix takes two bytes and may repeat; the new place is checked before it is read.
        while (*op == VM_OP_PREFIX) {
            if (!vm.InCode(op + 2)) return false;
            op += 2;
        }
        if (*op < 0x80) return false;
        const u8* end = op + 2 + op[1];
        // op[1] counts the bytes after the first two, and op[2] and the count byte use up two of
        // them. With op[1] at 10 there is room for 8 text bytes, op[4] to op[11]. Refusing values
        // below 2 keeps the subtraction in the next check from wrapping.
        if (!vm.InCode(end) || op[1] < 2) return false;
        const u32 count = op[3];
        if (count == 0 || count > op[1] - 2u || count > total - have) return false;
        memcpy(out + have, op + 4, count);
        have += count;
        next = end;
    }
    vm.next = next;
    out[total] = 0;
    text.SetUsed(total);
    return true;
}

// A false result has two meanings: with failed set, the operands or the set-up were unusable; with
// failed clear, operation 2 simply found no match.
bool CVirtranFileAnalyser::RegexOperation(CVirtranInterpreter& vm, u64 position, bool& failed) {
    failed = false;
    u8 operation = 0;
    if (!vm.Byte(2, &operation) || !m_state || !CreateRegexComponent()) {
        failed = true;
        return false;
    }
    CVirtranState& state = *m_state;
    if (operation == 1) {
        u8 source = 0, startRegister = 0, lengthRegister = 0;
        u32 index = 0;
        if (!vm.Byte(4, &source) || !vm.Byte(9, &startRegister) || !vm.Byte(10, &lengthRegister)) {
            failed = true;
            return false;
        }
        if (source == 2) {
            if (state.markers[1] == VM_REGISTER_UNSET) {
                failed = true;
                return false;
            }
            // Only the low 16 bits of marker 1 serve as the index.
            index = static_cast<u32>(state.markers[1] & 0xFFFF);
        } else if (!vm.Dword(5, &index)) {
            failed = true;
            return false;
        }
        if (index >= m_regex.matchCount) {
            failed = true;
            return false;
        }
        u32 from = 0, length = 0;
        // Recorded spans exist after a global run or a substitution. Otherwise the index is a
        // group number of the last single match, asked from the component, which still holds that
        // match.
        if (m_regex.count > 0) {
            if (index >= m_regex.count) {
                failed = true;
                return false;
            }
            from = m_regex.entries[index].offset;
            length = m_regex.entries[index].length;
        } else {
            u32 to = 0;
            if (!GroupSpan(m_regex.component, index, m_regex.subjectLength, &from, &to)) {
                failed = true;
                return false;
            }
            length = to - from;
        }
        // base is the file position of the subject, or 0 for a program buffer, so the register
        // receives a file offset or a buffer offset accordingly.
        state.SetRegister(startRegister, m_regex.base + from);
        state.SetRegister(lengthRegister, length);
        return true;
    }
    if (operation != 2) {
        failed = true;
        return false;
    }

    // Bytes 3 to 6 depend on the pattern source: two text lengths for inline text, or a buffer id.
    // The flag byte at 14 is the last of the head, and inline text starts right after it.
    u8 patternSource = 0, subjectSource = 0, resultRegister = 0, flagByte = 0;
    u32 subjectArgument = 0;
    if (!vm.Byte(7, &patternSource) || !vm.Byte(8, &subjectSource) || !vm.Dword(9, &subjectArgument) ||
        !vm.Byte(13, &resultRegister) || !vm.Byte(14, &flagByte)) {
        failed = true;
        return false;
    }
    u32 flags = flagByte;
    const u8* instruction = vm.current;

    // The pattern and the replacement.
    CBufferStorage inlineText;
    THeapString patternField;
    THeapString replacementField;
    const char* pattern = nullptr;
    const u8* replacement = nullptr;
    u32 replacementLength = 0;
    CBufferStorage patternCopy;
    if (patternSource == 3) {
        u16 patternLength = 0, inlineReplacement = 0;
        if (!vm.Word(3, &patternLength) || !vm.Word(5, &inlineReplacement) ||
            !RegexText(vm, instruction, inlineText, static_cast<u32>(patternLength) + inlineReplacement) ||
            !patternCopy.Allocate(patternLength + 1u)) {
            failed = true;
            return false;
        }
        // In inlineText the replacement follows the pattern with no terminator between them, and
        // Compile is given no length, so the pattern needs its own terminated copy. The
        // replacement keeps pointing into inlineText, which must therefore outlive RegexMatch.
        memcpy(patternCopy.Data(), inlineText.Data(), patternLength);
        patternCopy.Data()[patternLength] = 0;
        pattern = reinterpret_cast<const char*>(patternCopy.Data());
        replacement = inlineText.Data() + patternLength;
        replacementLength = inlineReplacement;
    } else if (patternSource == 2) {
        u32 id = 0;
        u8* data = nullptr;
        u32 length = 0;
        if (!vm.Dword(3, &id) || !state.buffers.GetBufferData(id, &data, &length) || length == 0) {
            failed = true;
            return false;
        }
        const char* text = reinterpret_cast<const char*>(data);
        u32 index = 0;
        // A buffer holds either "/pattern/flags" or "s/pattern/replacement/flags"; any other first
        // byte fails in ParseSlashField.
        const bool substitution = text[0] == 's';
        if (substitution) index = 1;
        if (!ParseSlashField(patternField, text, length, index) ||
            (substitution && !ParseSlashField(replacementField, text, length, index))) {
            failed = true;
            return false;
        }
        // Letters add to the bits from the flag byte and never clear them; letters other than 'g'
        // and 'i' are ignored.
        for (u32 i = index + 1; i < length; ++i) {
            if (text[i] == 'g') flags |= REGEX_GLOBAL;
            if (text[i] == 'i') flags |= REGEX_CASE_INSENSITIVE;
        }
        if (substitution) flags |= REGEX_SUBSTITUTE;
        pattern = patternField.CStr();
        replacement = reinterpret_cast<const u8*>(replacementField.CStr());
        replacementLength = replacementField.Length();
    } else {
        failed = true;
        return false;
    }
    // The result is written back over the subject, which is possible only for a program buffer.
    if ((flags & REGEX_SUBSTITUTE) && subjectSource != 3) {
        failed = true;
        return false;
    }

    // The subject.
    const u8* subject = nullptr;
    u32 length = 0;
    u8* subjectBuffer = nullptr;
    if (subjectSource == 3) {
        if (!state.buffers.GetBufferData(subjectArgument, &subjectBuffer, &length)) {
            failed = true;
            return false;
        }
        subject = subjectBuffer;
        m_regex.base = 0;
    } else {
        u64 count = subjectArgument;
        if (subjectSource == 2) {
            // Marker 1 is the exclusive end of the range: position 100 and marker 130 give 30
            // bytes.
            const u64 end = state.markers[1];
            if (end == VM_REGISTER_UNSET || end < position) {
                failed = true;
                return false;
            }
            count = end - position;
        }
        if (count > VM_REGEX_BUFFER_SIZE) count = VM_REGEX_BUFFER_SIZE;
        if (!m_object || static_cast<i64>(position) < 0 || position > m_object->size) {
            failed = true;
            return false;
        }
        // Fewer bytes may arrive than were asked for, so the match runs over the length actually
        // read.
        length = m_object->ReadBytes(position, m_regex.buffer, static_cast<u32>(count));
        subject = m_regex.buffer;
        m_regex.base = position;
    }

    u32 capacity = 0;
    if (flags & REGEX_SUBSTITUTE) {
        capacity = state.buffers.GetBufferCapacity(subjectArgument);
        if (capacity < length || !m_substitution.Allocate(capacity ? capacity : 1)) {
            failed = true;
            return false;
        }
        m_regex.copyPosition = 0;
    }
    const u32 matches = RegexMatch(flags, pattern, replacement, replacementLength, subject, length, failed);
    if (flags & REGEX_SUBSTITUTE) {
        // Without a match or after a failure the program buffer and its length stay as they were.
        // The copy has to wait until here because RegexMatch reads the subject from that same
        // buffer.
        if (!failed && matches > 0) {
            // The rest of the subject, then the output over the subject.
            u32 used = m_substitution.Used();
            if (m_regex.copyPosition < length) {
                u32 n = length - m_regex.copyPosition;
                if (n > m_substitution.Capacity() - used) n = m_substitution.Capacity() - used;
                memcpy(m_substitution.Data() + used, subject + m_regex.copyPosition, n);
                used += n;
            }
            if (used > capacity) used = capacity;
            memcpy(subjectBuffer, m_substitution.Data(), used);
            state.buffers.SetBufferLength(subjectArgument, used);
        }
        m_substitution.Free();
    }
    state.SetRegister(resultRegister, matches);
    return matches > 0 && !failed;
}
