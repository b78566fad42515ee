/*
 * Finds the sections of an abcFile by measuring its records one after another. CABCHandler::Walk
 * goes through the sections in file order, because a section's start is known only once the one
 * before it has been stepped over. For each kind of record a skipper reads just the counts, flags
 * and kinds that decide its length and answers the position behind it. The skippers and the
 * handler read through the same CFileCache, and a failed read or a refused kind ends the whole
 * walk with false.
 */
#include "formats/swf/abc_reader.h"

#include <cstring>

#include "formats/swf/abc_skippers.h"
#include "scanaccess/cache/file_cache.h"

namespace {

const u16 kABCMajorVersion = 46;
// Five groups of seven bits cover 32 bits; the surplus high bits of the fifth byte are shifted
// out.
const u32 kU30MaxBytes = 5;
const u32 kWindowSize = 1024;

// Decodes one value from at most five bytes; false when none of them ends it.
bool DecodeU30(const u8* bytes, u64 available, u32* value, u32* length) {
    u32 result = 0;
    u64 limit = available < kU30MaxBytes ? available : kU30MaxBytes;
    for (u32 i = 0; i < limit; ++i) {
        // Seven bits per byte, lowest group first, with the top bit saying that another byte
        // follows. E5 8E 26 gives 0x65 + 0x700 + 0x98000 = 624485, with a length of 3.
        result |= static_cast<u32>(bytes[i] & 0x7F) << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            if (value) *value = result;
            if (length) *length = i + 1;
            return true;
        }
    }
    // Reached when the data stops inside a value or the fifth byte still announces another.
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Field reads

bool CABCFormatReader::ReadU8(u64 position, u8* value) {
    // A read can succeed and still bring fewer bytes, so the count is tested too.
    u64 got = 0;
    return Read(position, value, 1, &got) && got == 1;
}

// The low byte comes first: 2E 00 reads as 46.
bool CABCFormatReader::ReadU16(u64 position, u16* value) {
    u8 bytes[2];
    u64 got = 0;
    if (!Read(position, bytes, 2, &got) || got != 2) return false;
    *value = static_cast<u16>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool CABCFormatReader::ReadU30(u64 position, u32* value, u32* length) {
    u8 bytes[kU30MaxBytes];
    u64 got = 0;
    // The value's size is not known yet, so the maximum is requested. Near the end of the data
    // fewer bytes arrive, which is fine as long as the value ends within them.
    if (!Read(position, bytes, sizeof(bytes), &got) || got == 0) return false;
    return DecodeU30(bytes, got < sizeof(bytes) ? got : sizeof(bytes), value, length);
}

bool CABCFormatReader::SkipU30(u64 position, u64* end) {
    u32 length = 0;
    if (!ReadU30(position, nullptr, &length)) return false;
    *end = position + length;
    return true;
}

// Steps over a run of values through a local window, so that a long run does not cost one cache
// read per value. On failure *end is left alone.
bool CABCFormatReader::SkipU30s(u64 position, u64 count, u64* end) {
    if (count == 0) {
        *end = position;
        return true;
    }
    u8 window[kWindowSize];
    u32 filled = 0;
    u32 index = 0;
    u64 fetch = position;  // file offset of the next byte to bring in
    for (u64 i = 0; i < count; ++i) {
        // A value can take five bytes, so with four or fewer left the next one might be cut. The
        // remainder moves to the front and the window is filled up behind it.
        if (filled - index <= 4) {
            memmove(window, window + index, filled - index);
            filled -= index;
            index = 0;
            // No more than the values still wanted can take.
            u64 wanted = kWindowSize - filled;
            // With three values left, 15 bytes are requested instead of about 1024. Comparing
            // against the quotient first keeps the product from overflowing for a huge count.
            if ((count - i) < wanted / kU30MaxBytes) wanted = (count - i) * kU30MaxBytes;
            u64 got = 0;
            // A failed or empty read is not yet an error: the bytes carried over may still hold
            // the remaining values. DecodeU30 decides.
            if (Read(fetch, window + filled, wanted, &got)) {
                if (got > wanted) got = wanted;
                filled += static_cast<u32>(got);
                fetch += got;
            }
        }
        u32 length = 0;
        if (!DecodeU30(window + index, filled - index, nullptr, &length)) return false;
        index += length;
        // position follows the values consumed, while fetch runs ahead by the bytes still
        // buffered; only position can be the answer.
        position += length;
    }
    *end = position;
    return true;
}

bool CCacheReader::Read(u64 position, u8* buffer, u64 length, u64* got) {
    *got = 0;
    // Without a cache every read fails, and with it the walk.
    if (!m_cache) return false;
    return m_cache->Read(position, buffer, length, got);
}

// ---------------------------------------------------------------------------
// Skippers

bool CABCStructureSkipper::SkipRecords(u64 position, u64 count, u64* end) {
    for (u64 i = 0; i < count; ++i) {
        // position goes in by value and comes back as the end of the record, the start of the
        // next. A count larger than the data can hold fails at the first record that cannot be
        // read.
        if (!SkipOne(position, &position)) return false;
    }
    *end = position;
    return true;
}

// Only the size is read, not the text. The sum is 64-bit and is not compared with the end of the
// data: 03 61 62 63 at 100 ends at 104.
bool CABCStringSkipper::SkipOne(u64 position, u64* end) {
    u32 size = 0, length = 0;
    if (!ReadU30(position, &size, &length)) return false;
    *end = position + length + size;
    return true;
}

bool CABCNamespaceInfoSkipper::SkipOne(u64 position, u64* end) {
    u8 kind = 0;
    if (!ReadU8(position, &kind)) return false;
    // The kind does not change the layout: one index follows in any case.
    return SkipU30(position + 1, end);
}

bool CABCNSSetInfoSkipper::SkipOne(u64 position, u64* end) {
    u32 count = 0, length = 0;
    if (!ReadU30(position, &count, &length)) return false;
    return SkipU30s(position + length, count, end);
}

// The kind byte alone decides how many indices follow: two, one, none, or the counted list of a
// type name.
bool CABCMultinameInfoSkipper::SkipOne(u64 position, u64* end) {
    u8 kind = 0;
    if (!ReadU8(position, &kind)) return false;
    position += 1;
    switch (kind) {
    case 0x07: case 0x09: case 0x0D: case 0x0E:  // QName(A), Multiname(A)
        return SkipU30s(position, 2, end);
    case 0x0F: case 0x10: case 0x1B: case 0x1C:  // RTQName(A), MultinameL(A)
        return SkipU30(position, end);
    case 0x11: case 0x12:  // RTQNameL(A)
        *end = position;
        return true;
    case 0x1D:  // TypeName
        return SkipTypeName(position, end);
    default:
        // An unknown kind has no known length, so the start of the next record could not be found.
        return false;
    }
}

// A parameterised type name (Vector.<T>): the base name, a parameter count
// and that many parameters, each an index into the multiname pool. The base
// names a type (not entry 0); a parameter may be entry 0 (any type); a
// type name without parameters is refused.
bool CABCMultinameInfoSkipper::SkipTypeName(u64 position, u64* end) {
    u32 base = 0, count = 0, length = 0;
    if (!ReadU30(position, &base, &length) || base == 0 || base >= m_poolCount) return false;
    position += length;
    if (!ReadU30(position, &count, &length) || count == 0) return false;
    position += length;
    // The parameters are read one by one instead of through SkipU30s because each is checked
    // against the pool. m_poolCount includes the implicit entry 0, so the highest valid index is
    // one below it.
    for (u32 i = 0; i < count; ++i) {
        u32 parameter = 0;
        if (!ReadU30(position, &parameter, &length) || parameter >= m_poolCount) return false;
        position += length;
    }
    *end = position;
    return true;
}

// The layout depends on paramCount twice: for the parameter types, and for the parameter names
// when flag 0x80 is set. The sum is widened first, since 0xFFFFFFFF + 2 would wrap to 1 in 32
// bits.
bool CABCMethodInfoSkipper::SkipOne(u64 position, u64* end) {
    u32 paramCount = 0, length = 0;
    if (!ReadU30(position, &paramCount, &length)) return false;
    // Return type, parameter types and name.
    if (!SkipU30s(position + length, static_cast<u64>(paramCount) + 2, &position)) return false;
    u8 flags = 0;
    if (!ReadU8(position, &flags)) return false;
    position += 1;
    // Default values: a count, then an index and a kind byte for each.
    if (flags & 0x08) {
        u32 optionCount = 0;
        if (!ReadU30(position, &optionCount, &length)) return false;
        CABCOptionDetailSkipper options(Cache());
        if (!options.SkipRecords(position + length, optionCount, &position)) return false;
    }
    if (flags & 0x80) {
        if (!SkipU30s(position, paramCount, &position)) return false;
    }
    *end = position;
    return true;
}

bool CABCOptionDetailSkipper::SkipOne(u64 position, u64* end) {
    if (!SkipU30(position, &position)) return false;
    u8 kind = 0;
    if (!ReadU8(position, &kind)) return false;
    *end = position + 1;
    return true;
}

bool CABCMetadataInfoSkipper::SkipOne(u64 position, u64* end) {
    if (!SkipU30(position, &position)) return false;
    u32 items = 0, length = 0;
    if (!ReadU30(position, &items, &length)) return false;
    // An item is a key and a value, both plain U30s, so their order in the block does not matter
    // here.
    return SkipU30s(position + length, static_cast<u64>(items) * 2, end);
}

bool CABCTraitsInfoSkipper::SkipOne(u64 position, u64* end) {
    if (!SkipU30(position, &position)) return false;
    u8 kind = 0;
    if (!ReadU8(position, &kind)) return false;
    position += 1;
    // The low four bits are the trait's type, the high ones its attributes. Kind 0x46 is type 6
    // with attribute 0x40, so it has both a value index and a metadata list.
    const u8 type = kind & 0x0F;
    if (type > 6) return false;
    // Types 0 to 6 all continue with two U30s, so they need no separate cases up to here.
    if (!SkipU30s(position, 2, &position)) return false;
    // Slots (0) and constants (6) also carry a value index; index 0 means no value, and then no
    // kind byte follows.
    if (type == 0 || type == 6) {
        u32 vindex = 0, length = 0;
        if (!ReadU30(position, &vindex, &length)) return false;
        position += length;
        if (vindex != 0) {
            // The value's kind byte must be there: a block cut before it is
            // not whole.
            u8 vkind = 0;
            if (!ReadU8(position, &vkind)) return false;
            position += 1;
        }
    }
    if (kind & 0x40) {
        u32 metadata = 0, length = 0;
        if (!ReadU30(position, &metadata, &length)) return false;
        if (!SkipU30s(position + length, metadata, &position)) return false;
    }
    *end = position;
    return true;
}

namespace {

// A trait count and that many traits.
bool SkipTraits(CFileCache* cache, CABCFormatReader& reader, u64 position, u64* end) {
    // Shared by the instance, class and method body records, which all end in a trait list. The
    // reader is the calling skipper itself.
    u32 count = 0, length = 0;
    if (!reader.ReadU30(position, &count, &length)) return false;
    CABCTraitsInfoSkipper traits(cache);
    return traits.SkipRecords(position + length, count, end);
}

}  // namespace

bool CABCInstanceInfoSkipper::SkipOne(u64 position, u64* end) {
    // Name and super name.
    if (!SkipU30s(position, 2, &position)) return false;
    u8 flags = 0;
    if (!ReadU8(position, &flags)) return false;
    position += 1;
    // This field exists only when its flag is set; reading it regardless would shift everything
    // behind it.
    if (flags & 0x08) {
        if (!SkipU30(position, &position)) return false;  // protected namespace
    }
    u32 interfaces = 0, length = 0;
    if (!ReadU30(position, &interfaces, &length)) return false;
    // The interfaces and the instance initialiser.
    if (!SkipU30s(position + length, static_cast<u64>(interfaces) + 1, &position)) return false;
    return SkipTraits(Cache(), *this, position, end);
}

bool CABCClassInfoSkipper::SkipOne(u64 position, u64* end) {
    if (!SkipU30(position, &position)) return false;  // initialiser
    return SkipTraits(Cache(), *this, position, end);
}

bool CABCMethodBodySkipper::SkipOne(u64 position, u64* end) {
    // Method, max stack, locals, init and max scope depth.
    if (!SkipU30s(position, 5, &position)) return false;
    u32 codeLength = 0, length = 0;
    if (!ReadU30(position, &codeLength, &length)) return false;
    // The byte code is jumped over unread. Its length is widened so that the addition cannot wrap
    // in 32 bits.
    position += length + static_cast<u64>(codeLength);
    u32 exceptions = 0;
    if (!ReadU30(position, &exceptions, &length)) return false;
    // An exception entry has five U30s: from, to, target, type and variable name.
    if (!SkipU30s(position + length, static_cast<u64>(exceptions) * 5, &position)) return false;
    return SkipTraits(Cache(), *this, position, end);
}

// ---------------------------------------------------------------------------
// Walk

CABCHandler::CABCHandler(CFileCache* cache) : m_reader(cache) { memset(&m_table, 0, sizeof(m_table)); }

// Reads the count at *position and steps over that many records. *position moves only on success.
bool CABCHandler::SkipCounted(CABCStructureSkipper& skipper, u64* position) {
    u32 count = 0, length = 0;
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    return skipper.SkipRecords(*position + length, count, position);
}

// A pool count is one more than the number of stored entries: 5 means four records, while 0 and 1
// both mean none.
bool CABCHandler::SkipCountedMinusOne(CABCStructureSkipper& skipper, u64* position) {
    u32 count = 0, length = 0;
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    // Entry 0 of a pool is implicit.
    return skipper.SkipRecords(*position + length, count ? count - 1 : 0, position);
}

bool CABCHandler::ParseConstantPool(u64* position) {
    CFileCache* cache = m_reader.Cache();
    u32 count = 0, length = 0;
    m_table.intPool = *position;
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    if (!m_reader.SkipU30s(*position + length, count ? count - 1 : 0, position)) return false;

    m_table.uintPool = *position;
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    if (!m_reader.SkipU30s(*position + length, count ? count - 1 : 0, position)) return false;

    // Doubles have a fixed eight bytes, so the pool's end is computed without reading it: a count
    // of 3 adds 16 bytes to the length of the count.
    m_table.doublePool = *position;
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    *position += length + (count ? static_cast<u64>(count - 1) * 8 : 0);

    m_table.stringPool = *position;
    CABCStringSkipper strings(cache);
    if (!SkipCountedMinusOne(strings, position)) return false;
    m_table.namespacePool = *position;
    CABCNamespaceInfoSkipper namespaces(cache);
    if (!SkipCountedMinusOne(namespaces, position)) return false;
    m_table.nsSetPool = *position;
    CABCNSSetInfoSkipper nsSets(cache);
    if (!SkipCountedMinusOne(nsSets, position)) return false;
    m_table.multinamePool = *position;
    // The count is read ahead without moving *position, because the skipper needs it to check type
    // names; SkipCountedMinusOne then reads it again.
    if (!m_reader.ReadU30(*position, &count, &length)) return false;
    CABCMultinameInfoSkipper multinames(cache, count);
    return SkipCountedMinusOne(multinames, position);
}

bool CABCHandler::Walk(u64 start) {
    CFileCache* cache = m_reader.Cache();
    // Cleared first so that GetSections answers null unless this walk reaches the end. Table still
    // shows the positions noted before a failure.
    m_table.walked = false;
    m_table.blockStart = start;
    m_table.constantPool = start + 4;
    u16 major = 0;
    // The minor version occupies the first two bytes and is not examined.
    if (!m_reader.ReadU16(start + 2, &major) || major != kABCMajorVersion) return false;

    u64 position = start + 4;
    if (!ParseConstantPool(&position)) return false;

    m_table.methodInfo = position;
    CABCMethodInfoSkipper methods(cache);
    if (!SkipCounted(methods, &position)) return false;

    m_table.metadata = position;
    CABCMetadataInfoSkipper metadata(cache);
    if (!SkipCounted(metadata, &position)) return false;

    m_table.classes = position;
    u32 classCount = 0, length = 0;
    if (!m_reader.ReadU30(position, &classCount, &length)) return false;
    position += length;
    // One count serves two runs: all instance records come first, then as many class records.
    CABCInstanceInfoSkipper instances(cache);
    if (!instances.SkipRecords(position, classCount, &position)) return false;
    CABCClassInfoSkipper classes(cache);
    if (!classes.SkipRecords(position, classCount, &position)) return false;

    m_table.scripts = position;
    // A script record has the layout of a class record, an initialiser and its traits, so the same
    // skipper fits.
    if (!SkipCounted(classes, &position)) return false;

    m_table.methodBodies = position;
    CABCMethodBodySkipper bodies(cache);
    if (!SkipCounted(bodies, &position)) return false;

    m_table.blockEnd = position;
    m_table.walked = true;
    return true;
}
