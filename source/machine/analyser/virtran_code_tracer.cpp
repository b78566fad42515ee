// The 16-bit code tracer: walks the code in the region buffer instruction by
// instruction, following forward jumps and calls, and counts every opcode
// byte; a code-trace signature then tests which opcodes were met and how
// many instructions. Instruction lengths come from two fixed tables.
#include <cstdio>
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/search/masked_pattern.h"

namespace {

// 0 not traced; 1-5 the length; 16-19 ModRM: (value & 3) + ModRM length;
// 33, 34: group opcodes with (value - 32) immediate bytes when reg is 0.
const u8 kOpcodeLength[256] = {
    16, 16, 16, 16, 2, 3, 1, 1, 16, 16, 16, 16, 2, 3, 1, 0,      // 0x
    16, 16, 16, 16, 2, 3, 1, 1, 16, 16, 16, 16, 2, 3, 1, 1,      // 1x
    16, 16, 16, 16, 2, 3, 1, 1, 16, 16, 16, 16, 2, 3, 1, 1,      // 2x
    16, 16, 16, 16, 2, 3, 1, 1, 16, 16, 16, 16, 2, 3, 1, 1,      // 3x
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,              // 4x
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,              // 5x
    1, 1, 16, 16, 0, 0, 0, 0, 3, 18, 2, 17, 1, 1, 1, 1,          // 6x
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,              // 7x
    17, 18, 17, 17, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,  // 8x
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 1, 1, 1, 1, 1,              // 9x
    3, 3, 3, 3, 1, 1, 1, 1, 2, 3, 1, 1, 1, 1, 1, 1,              // Ax
    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,              // Bx
    17, 17, 3, 1, 16, 16, 17, 18, 4, 1, 3, 1, 1, 2, 1, 1,        // Cx
    16, 16, 16, 16, 2, 2, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2,          // Dx
    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 5, 2, 1, 1, 1, 1,              // Ex
    1, 0, 1, 1, 1, 1, 33, 34, 1, 1, 1, 1, 1, 1, 16, 16,          // Fx
};

// Opcode + ModRM + displacement under 16-bit addressing.
u8 ModRMLength(u8 modrm) {
    switch (modrm >> 6) {
    case 0: return (modrm & 7) == 6 ? 4 : 2;
    case 1: return 3;
    case 2: return 4;
    default: return 2;
    }
}

bool IsCountedOpcode(u8 b) { return b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x90; }

const u32 kParamListOpcodes = 508;
const u16 kModeStopBackward = 2;
const u16 kModeCountLimit = 3;

// The fields of a code-trace instruction (opcode 188 or 195), read within
// the instruction's `size` bytes.
struct TraceFields {
    u16 length;
    u16 mode;
    u16 limit;
    u16 minimum;
    const u8* stop;
    u32 stopCount;
    const u8* allowed;
    u32 allowedCount;
};

bool ReadTraceFields(const u8* instruction, u32 size, TraceFields* out) {
    bool full = instruction[0] == 195;
    u32 listAt = full ? 6 : 3;
    if (size <= listAt) return false;
    out->length = instruction[2];
    out->mode = full ? instruction[3] : 1;
    out->limit = full ? instruction[4] : 0;
    out->minimum = full ? instruction[5] : 0;
    out->stopCount = instruction[listAt];
    out->stop = instruction + listAt + 1;
    u32 allowedAt = listAt + 1 + out->stopCount;
    if (allowedAt >= size) return false;
    out->allowedCount = instruction[allowedAt];
    out->allowed = instruction + allowedAt + 1;
    return allowedAt + 1 + out->allowedCount <= size;
}

}  // namespace

u8 CVirtranFileAnalyser::TraceCode16(u16* histogram, u16* endOffset, u16* count, i32* untracedSeen, u16 mode,
                                     u16 length, const ByteSet* stopSet) {
    memset(histogram, 0, 256 * sizeof(u16));
    *untracedSeen = 0;
    u16 limit = *count;
    *count = 0;
    const CManagedBuffer& region = m_object->region;
    const u8* code = region.View();
    // Bytes of the region buffer that can be read: the trace never passes
    // them, nor the length asked.
    u32 end = code ? region.Length() : 0;
    if (end > length) end = length;
    u32 step = 1;
    // Counted in 32 bits: a followed jump cannot wrap back into the code.
    u32 offset = 0xFFFFFFFF;
    for (;;) {
        if (step == 0) {
            *untracedSeen = 1;
            offset += 1;
        } else {
            offset += step;
        }
        if (offset >= end) break;
        u8 b = code[offset];
        if (IsCountedOpcode(b)) ++*count;
        ++histogram[b];
        u8 rule = kOpcodeLength[b];
        if (rule >= 16) {
            // The ModRM byte must be there, and the displacement it names.
            if (offset + 1 >= end) break;
            u8 modrm = code[offset + 1];
            step = ModRMLength(modrm);
            if (rule >= 32) {
                if ((modrm & 0x38) == 0) step += rule - 32;
            } else {
                step += rule & 3;
            }
        } else {
            step = rule;
        }
        bool followed = false;
        if (b == 0xEB || (b >= 0x70 && b <= 0x7F)) {
            if (offset + 1 >= end) break;
            u8 d = code[offset + 1];
            if (d != 0) {
                if (d < 0x80) {
                    offset += d;
                    followed = true;
                } else if (mode == kModeStopBackward) {
                    break;
                }
            }
        } else if (b >= 0xE0 && b <= 0xE3) {
            if (offset + 1 >= end) break;
            u8 d = code[offset + 1];
            if (d >= 0x80 && d <= 0xFB && mode == kModeStopBackward) break;
        } else if (b == 0xE8 || b == 0xE9) {
            if (offset + 2 >= end) break;
            u16 d = static_cast<u16>(code[offset + 1] | (code[offset + 2] << 8));
            if (d != 0) {
                if ((d >> 8) < 0x80) {
                    offset += d;
                    followed = true;
                } else if (mode == kModeStopBackward) {
                    break;
                }
            }
        }
        if (followed) continue;
        if (mode == kModeCountLimit && *count >= limit) break;
        if (stopSet && IsInByteSet(stopSet, b)) break;
        if (offset + 1 >= length) break;
    }
    *endOffset = static_cast<u16>(offset);
    return static_cast<u8>(step);
}

bool CVirtranFileAnalyser::CheckTraceSignature(const u8* instruction, u32 size, u64 position) {
    TraceFields fields;
    if (!instruction || !m_object || !ReadTraceFields(instruction, size, &fields)) return false;
    if (!m_object->EnsureRegionBuffer()) return false;
    m_object->regionLoaded = 0;
    u64 fileSize = m_object->size;
    u32 length = fields.length;
    if (position + length > fileSize) {
        if (position >= fileSize) return false;
        length = static_cast<u32>(fileSize - position);
    }
    if (m_object->ReadIntoRegion(position, &m_object->region, length) != length) return false;
    ByteSet stop, allowed;
    ClearByteSet(&stop);
    ClearByteSet(&allowed);
    for (u32 i = 0; i < fields.stopCount; ++i) AddToByteSet(&stop, fields.stop[i]);
    for (u32 i = 0; i < fields.allowedCount; ++i) AddToByteSet(&allowed, fields.allowed[i]);
    u16 histogram[256];
    u16 end = 0, count = fields.limit;
    i32 untraced = 0;
    TraceCode16(histogram, &end, &count, &untraced, fields.mode, static_cast<u16>(length), &stop);
    if (count < fields.minimum) return false;
    bool list = m_context && m_context->parameters &&
                m_context->parameters->GetParameter(kParamListOpcodes, nullptr, nullptr);
    CCallBack* callback = m_context ? m_context->callback : nullptr;
    bool refused = false;
    for (u32 v = 0; v < 256; ++v) {
        if (!histogram[v] || IsInByteSet(&allowed, static_cast<u8>(v))) continue;
        if (!list) return false;
        refused = true;
        char text[8];
        snprintf(text, sizeof text, "%x ", v);
        if (callback) callback->NotifyText(13, 0, text);
    }
    if (refused) {
        if (callback) callback->NotifyText(13, 0, "\r\n");
        return false;
    }
    return true;
}
