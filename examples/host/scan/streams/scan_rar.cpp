// What the host adds to the RAR container's walk: the bytes of a stored
// member the archive's end cuts off, and the line of an archive whose walk a
// damaged header ended.

#include <algorithm>

#include "kit/host_kit.h"
#include "scan/streams/rar_blocks.h"
#include "scan/scanner.h"

namespace example::scan {

bool Scanner::ScanCutRarMember(ScanTarget& target, RarBlocks* rar, IScanObject* member, const std::string& name,
                               const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict) {
    // The container gives no bytes of a member whose data run past the
    // archive's end; the cut member is the last one, and stored bytes are
    // read as far as they go.
    const RarBlocks& blocks = *rar;
    u64 size = 0;
    if (!ReadRarBlocks(target, rar) || !blocks.cut || !blocks.stored || blocks.name != name ||
        blocks.packedSize != blocks.unpackedSize || !member->GetSize(&size) || size != blocks.unpackedSize ||
        blocks.dataStart >= target.size)
        return false;
    WriteLines();
    m_member = ReadMark(&target);
    const u64 present = target.size - blocks.dataStart;
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    MemberBytes bytes;
    bytes.Expect(std::min(present, limit));
    const MemberBytes::FillEnd end = bytes.Fill(std::min(present, limit), [&](u8* out, u64 want, u64* done) {
        *done = target.ReadAt(blocks.dataStart + bytes.Size(), out, static_cast<size_t>(want));
        return true;
    });
    if (end == MemberBytes::FILL_NOT_STORED) {
        budget->left -= std::min<u64>(budget->left, bytes.Size());
        MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
        return true;
    }
    const std::string damage = "damaged member: " + std::to_string(present) + " of " +
                               example::Counted(blocks.unpackedSize, "byte") + " decoded";
    ScanMemberBytes(&bytes, present > limit ? READ_OVER_LIMIT : READ_SHORT, blocks.unpackedSize, name, path, depth,
                    budget, verdict, damage);
    return true;
}

void Scanner::NoteDamagedRar(ScanTarget& target, RarBlocks* blocks, u64 members, Verdict* verdict) {
    if (ReadRarBlocks(target, blocks) && blocks->damaged)
        NoteDamagedArchive(verdict, members, "a block header's CRC-16 does not match");
}

}  // namespace example::scan
