/*
 * Turns filtered bytes back into the data they were made from. The E8 and Itanium filters rewrite
 * address fields in place; the others read the block at the memory start and write directly behind
 * it, so the memory must hold twice the block length. The delta, RGB and audio filters take their
 * input channel by channel, one run after another, and interleave the channels on output. Lengths
 * and parameters are checked before the first write, so a false return leaves the memory
 * unchanged.
 */
#include "formats/rar/rar_vm_filters.h"

#include <cstring>

#include "formats/rar/rar_vm.h"

namespace {

// The top byte is widened to unsigned before its shift, since a value of 0x80 or more would not
// fit a signed int.
u32 Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void Put32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value >> 16);
    p[3] = static_cast<u8>(value >> 24);
}

// Bits of a 16-byte bundle, numbered little-endian from bit 0 of byte 0.
u32 GetBits(const u8* bundle, u32 first, u32 count) {
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 bit = first + i;
        value |= static_cast<u32>((bundle[bit >> 3] >> (bit & 7)) & 1) << i;
    }
    return value;
}

void SetBits(u8* bundle, u32 first, u32 count, u32 value) {
    for (u32 i = 0; i < count; ++i) {
        u32 bit = first + i;
        u8 mask = static_cast<u8>(1u << (bit & 7));
        if ((value >> i) & 1)
            bundle[bit >> 3] |= mask;
        else
            bundle[bit >> 3] &= static_cast<u8>(~mask);
    }
}

u32 Distance(int a, int b) { return static_cast<u32>(a > b ? a - b : b - a); }

}  // namespace

bool RARFilterE8(u8* memory, u32 length, u32 position, bool withE9) {
    if (length > RARVM::kMaxBlock) return false;
    const u32 kAddressSpace = 0x1000000;
    // The 4 operand bytes after an opcode are never taken as opcodes.
    for (u32 i = 0; i + 4 < length;) {
        u8 opcode = memory[i];
        if (opcode != 0xE8 && !(withE9 && opcode == 0xE9)) {
            ++i;
            continue;
        }
        // Where the operand stands in the whole output, not just in this block; the stored
        // addresses are relative to that.
        u32 at = position + i + 1;
        u8* operand = memory + i + 1;
        u32 address = Get32(operand);
        if (address & 0x80000000) {
            // A negative value is changed only if adding the operand's place makes it
            // non-negative. With at = 0x20, 0xFFFFFFF0 sums to 0x10 and becomes 0x00FFFFF0, while
            // 0xFFFFFF00 stays as it is.
            if (((address + at) & 0x80000000) == 0) Put32(operand, address + kAddressSpace);
        } else if (address < kAddressSpace) {
            // An absolute target becomes a distance again: 0x500 at place 0x100 gives 0x400.
            // Values from kAddressSpace up are left alone.
            Put32(operand, address - at);
        }
        i += 5;
    }
    return true;
}

bool RARFilterItanium(u8* memory, u32 length, u32 position) {
    if (length > RARVM::kMaxBlock) return false;
    static const u8 kSlotMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    // Bundles that start at least 22 bytes before the block's end.
    u32 bundleNumber = position >> 4;
    // The length test comes first because length - 22 would wrap for a shorter block. A length of
    // 38 handles the bundles at 0 and 16.
    for (u32 at = 0; length >= 22 && at <= length - 22; at += 16, ++bundleNumber) {
        u8* bundle = memory + at;
        u32 templ = bundle[0] & 0x1F;
        if (templ < 0x10) continue;
        u32 mask = kSlotMasks[templ - 0x10];
        for (u32 slot = 0; slot < 3; ++slot) {
            if (!(mask & (1u << slot))) continue;
            // Three 41-bit slots follow the 5-bit template, so they start at bits 5, 46 and 87.
            u32 base = 5 + 41 * slot;
            if (GetBits(bundle, base + 37, 4) != 5) continue;
            u32 field = GetBits(bundle, base + 13, 20);
            // The field counts in bundles and wraps at 20 bits: field 3 in bundle 5 becomes
            // 0xFFFFE.
            SetBits(bundle, base + 13, 20, (field - bundleNumber) & 0xFFFFF);
        }
    }
    return true;
}

bool RARFilterDelta(u8* memory, u32 length, u32 channels) {
    if (length > RARVM::kMaxOutputBlock || channels == 0 || channels > RARVM::kMaxChannels) return false;
    const u8* in = memory;
    u8* out = memory + length;
    for (u32 channel = 0; channel < channels && channel < length; ++channel) {
        u8 previous = 0;
        u8* to = out + channel;
        // The channel's share of the block, rounded up. For 10 bytes in 4 channels the shares are
        // 3, 3, 2 and 2, so the input pointer advances by exactly the block length overall.
        for (u32 left = (length - channel + channels - 1) / channels; left; --left, to += channels) {
            previous = static_cast<u8>(previous - *in++);
            *to = previous;
        }
    }
    return true;
}

bool RARFilterRGB(u8* memory, u32 length, u32 rowParameter, u32 redPosition) {
    const u32 width = rowParameter - 3;  // a parameter below 3 wraps and is refused
    if (length > RARVM::kMaxOutputBlock || length < 3 || redPosition > 2 || width > length) return false;
    const u8* in = memory;
    u8* out = memory + length;
    // A row width that is no multiple of 3 predicts from bytes of channels
    // not yet written: they read as 0.
    memset(out, 0, length);
    for (u32 channel = 0; channel < 3; ++channel) {
        int previous = 0;
        for (u32 j = channel; j < length; j += 3) {
            int predicted = previous;
            // Keeps j - width - 3 from wrapping; before that point the only prediction is the
            // previous byte of the channel.
            if (j >= width + 3) {
                int up = out[j - width];
                int upLeft = out[j - width - 3];
                // The neighbour nearest to this estimate is the prediction, ties going to left,
                // then up. Left 10, up 20 and upper left 12 give 18, at distances 8, 2 and 6, so
                // up is taken.
                int estimate = previous + up - upLeft;
                u32 toLeft = Distance(estimate, previous);
                u32 toUp = Distance(estimate, up);
                u32 toUpLeft = Distance(estimate, upLeft);
                if (toLeft <= toUp && toLeft <= toUpLeft)
                    predicted = previous;
                else if (toUp <= toUpLeft)
                    predicted = up;
                else
                    predicted = upLeft;
            }
            u8 value = static_cast<u8>(predicted - *in++);
            out[j] = value;
            previous = value;
        }
    }
    // Must wait until all three channels are written, because the predictions above work on values
    // without green added. An incomplete last triple is left as it is.
    for (u32 j = redPosition; j + 2 < length; j += 3) {
        u8 green = out[j + 1];
        out[j] = static_cast<u8>(out[j] + green);
        out[j + 2] = static_cast<u8>(out[j + 2] + green);
    }
    return true;
}

bool RARFilterAudio(u8* memory, u32 length, u32 channels) {
    if (length > RARVM::kMaxOutputBlock || channels == 0 || channels > RARVM::kMaxChannels) return false;
    const u8* in = memory;
    u8* out = memory + length;
    for (u32 channel = 0; channel < channels; ++channel) {
        u32 previousByte = 0;
        int previousDelta = 0;
        int d1 = 0, d2 = 0, d3 = 0;
        int k1 = 0, k2 = 0, k3 = 0;
        u32 dif[7] = {0, 0, 0, 0, 0, 0, 0};
        u32 count = 0;
        for (u32 j = channel; j < length; j += channels, ++count) {
            // The order matters: d3 needs the old d2, and d2 needs the old d1.
            d3 = d2;
            d2 = previousDelta - d1;
            d1 = previousDelta;
            // The weights count in eighths. With a previous byte of 100, k1 = 2, d1 = 5 and the
            // other weights 0, the sum is 810 and the prediction 101.
            int sum = 8 * static_cast<int>(previousByte) + k1 * d1 + k2 * d2 + k3 * d3;
            u32 predicted = (static_cast<u32>(sum) >> 3) & 0xFF;
            u8 x = *in++;
            u8 value = static_cast<u8>(predicted - x);
            out[j] = value;
            // Taken before previousByte is replaced, and wrapped to a signed byte, so a step from
            // 250 to 4 counts as 10.
            previousDelta = static_cast<i8>(static_cast<u8>(value - previousByte));
            previousByte = value;

            int e = static_cast<i8>(x) * 8;
            // Each total tells how large the error would have been with one weight moved by one:
            // lowering k1 lowers the sum by d1, hence e - d1, and raising it gives e + d1. Entry 0
            // stands for no change.
            dif[0] += Distance(e, 0);
            dif[1] += Distance(e, d1);
            dif[2] += Distance(e, -d1);
            dif[3] += Distance(e, d2);
            dif[4] += Distance(e, -d2);
            dif[5] += Distance(e, d3);
            dif[6] += Distance(e, -d3);
            // True at the first sample too, where all differences are still 0; the totals tie,
            // entry 0 wins and no weight moves. Later adjustments come every 32 samples.
            if ((count & 31) == 0) {
                u32 smallest = 0;
                for (u32 i = 1; i < 7; ++i) {
                    if (dif[i] < dif[smallest]) smallest = i;
                }
                memset(dif, 0, sizeof(dif));
                switch (smallest) {
                    // The test precedes the step, so weights range from -17 to 16.
                    case 1: if (k1 >= -16) --k1; break;
                    case 2: if (k1 < 16) ++k1; break;
                    case 3: if (k2 >= -16) --k2; break;
                    case 4: if (k2 < 16) ++k2; break;
                    case 5: if (k3 >= -16) --k3; break;
                    case 6: if (k3 < 16) ++k3; break;
                    default: break;
                }
            }
        }
    }
    return true;
}

bool RARFilterUpcase(u8* memory, u32 length, u32* outputLength) {
    if (length > RARVM::kMaxOutputBlock) return false;
    const u8* in = memory;
    u8* out = memory + length;
    u32 source = 0, produced = 0;
    while (source < length) {
        u8 value = in[source++];
        // A lone 2 at the block's end has nothing to escape and stays as it is.
        if (value == 2 && source < length) {
            // A 2 marks the next byte as lowered by 32, so 2, 97 gives 65, and a doubled 2 gives a
            // single 2. The output thus never outgrows the input.
            value = in[source++];
            if (value != 2) value = static_cast<u8>(value - 32);
        }
        out[produced++] = value;
    }
    *outputLength = produced;
    return true;
}
