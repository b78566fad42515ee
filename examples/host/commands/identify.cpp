/*
 * Classifies one file by its content and prints what was found on standard output. The path is
 * opened as a scan object, a component created through CreateComponent identifies it, and the
 * resulting type mask is printed in hex, followed by the names of its known bits. The same
 * identifier then supplies the format handlers whose details are listed: PE sections, the ELF
 * entry, SWF tags and the text line end. The host allocator has to be set before the scan object
 * is opened and cleared only after that object is released. The exit code is 0 for an identified
 * file that was read without failure, else 2.
 */
#include "commands/identify.h"

#include <cstdio>
#include <string>

#include "formats/identify/format_handler_interfaces.h"
#include "formats/swf/swf_handler_interface.h"
#include "formats/text/text_handler.h"
#include "formats/identify/type_identify.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"

#include "commands/command_files.h"
#include "kit/file_scan_object.h"
#include "kit/host_classes.h"
#include "kit/host_kit.h"

namespace {

// Names are printed in the order of this table, not of the bit values. A set bit with no row here
// still shows in the hex mask but gets no name.
const struct {
    u32 bit;
    const char* name;
} kBitNames[] = {
    {FILE_TYPE_BOOT, "boot"},
    {FILE_TYPE_DISK, "disk"},
    {FILE_TYPE_COM, "com"},
    {FILE_TYPE_DEVICE_DRIVER, "driver"},
    {FILE_TYPE_MZ, "mz"},
    {FILE_TYPE_NE, "ne"},
    {FILE_TYPE_PE_PROGRAM, "pe"},
    {FILE_TYPE_DOCUMENT, "document"},
    {FILE_TYPE_DOCUMENT_KIND_02, "document-02"},
    {FILE_TYPE_DOCUMENT_KIND_04, "document-04"},
    {FILE_TYPE_DOCUMENT_KIND_10, "document-10"},
    {FILE_TYPE_LE, "le"},
    {FILE_TYPE_DOCUMENT_KIND_20, "document-20"},
    {FILE_TYPE_READER_KIND_40, "reader-40"},
    {FILE_TYPE_SWF, "swf"},
    {FILE_TYPE_ELF, "elf"},
    {FILE_TYPE_MARKER_66, "marker-66"},
    {FILE_TYPE_MARKER_67, "marker-67"},
    {FILE_TYPE_BATCH, "batch"},
    {FILE_TYPE_TEXT, "text"},
    {FILE_TYPE_STRUCTURED, "structured"},
    {FILE_TYPE_PE_LIBRARY, "pe-library"},
    {FILE_TYPE_MODE_2, "mode-2"},
    {FILE_TYPE_MODE_5, "mode-5"},
    {FILE_TYPE_MODE_4, "mode-4"},
};

// Needs an identifier whose Identify has succeeded. Except for text, which is also gated by the
// mask, a format is listed when its handler is there, so one file may print several parts or none.
void PrintHandlers(ITypeIdentify* identify, u32 mask) {
    if (IPEHandler* pe = identify->GetPEHandler()) {
        printf("pe entry offset: 0x%X\n", pe->GetEntryPointOffset());
        const u32 count = pe->GetSectionCount();
        for (u32 i = 0; i < count; ++i) {
            const PESectionRecord* row = pe->GetSection(static_cast<i32>(i));
            // A missing row ends the listing even when the count promised more.
            if (!row) break;
            char name[9] = {0};
            // The ninth byte stays zero, so a name that fills all eight still ends. A byte outside
            // 0x20 to 0x7E becomes zero and cuts the printed name there: ".te", 0x01, "xt" prints
            // as ".te".
            for (int k = 0; k < 8; ++k) name[k] = row->Name[k] >= 0x20 && row->Name[k] < 0x7F ? row->Name[k] : 0;
            printf("pe section %u: %s raw 0x%X size 0x%X rva 0x%X\n", i, name, row->PointerToRawData,
                   row->SizeOfRawData, row->VirtualAddress);
        }
    }
    if (IELFHandler* elf = identify->GetELFHandler()) printf("elf entry offset: 0x%X\n", elf->GetEntryPointOffset());
    void* movie = nullptr;
    if (identify->QueryInterface(IID_TYPE_IDENTIFY2, &movie) == RESULT_OK && movie) {
        ITypeIdentify2* second = static_cast<ITypeIdentify2*>(movie);
        void* handler = nullptr;
        if (second->GetHandler(HANDLER_SWF, &handler) && handler) {
            ISWFHandler* swf = static_cast<ISWFHandler*>(handler);
            SWFTagRecord tag;
            // Starts the listing at the first tag, wherever the handler stood before.
            swf->Rewind();
            while (swf->NextTag(nullptr, 0, &tag))
                printf("swf tag %u %llu %llu %llu\n", tag.code, static_cast<unsigned long long>(tag.recordStart),
                       static_cast<unsigned long long>(tag.dataStart), static_cast<unsigned long long>(tag.dataEnd));
        }
        // Gives back the reference QueryInterface took; the caller's own stays valid.
        second->Release();
    }
    if (mask & FILE_TYPE_TEXT) {
        TextHandler* text = identify->GetTextHandler();
        if (text && text->IsReady()) {
            const char* end = "none";
            // A length of 2 is reported as CRLF without looking at the bytes; for a length of 1
            // the byte decides, and any other length leaves "none".
            if (text->LineEndLength() == 2)
                end = "CRLF";
            else if (text->LineEndLength() == 1)
                end = text->LineEnd()[0] == '\n' ? "LF" : "CR";
            printf("text line end: %s\n", end);
        }
    }
}

}  // namespace

int IdentifyFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path) {
    // The scanned object and its page cache are built by this program's own
    // copy of the library's classes, which allocates through the same host
    // allocator as the loaded library.
    func_table.SetHostAllocator(allocator);
    u64 size = 0;
    example::FileScanObject* object = example::OpenCommandFile(path, path, &size);
    if (!object) {
        func_table.SetHostAllocator(nullptr);
        return 2;
    }
    EngineContext context = {0, nullptr, nullptr, nullptr, memory, services, nullptr};

    // Failure is assumed until Identify succeeds, so the other branches need only print their
    // message.
    int status = 2;
    void* created = nullptr;
    if (size == 0) {
        // The identifier refuses an object without a first byte.
        example::TellFile(path, "empty file");
    } else if (CreateComponent(&created, example::kIdentifyClass, IID_TYPE_IDENTIFY, services, nullptr) ==
                   RESULT_OK &&
               created) {
        ITypeIdentify* identify = static_cast<ITypeIdentify*>(created);
        if (identify->Identify(object->Itf(), IDENTIFY_CONTENT, &context)) {
            const u32 mask = identify->GetFileTypeMask();
            printf("mask: 0x%08X", mask);
            for (const auto& bit : kBitNames)
                if (mask & bit.bit) printf(" %s", bit.name);
            printf("\n");
            PrintHandlers(identify, mask);
            status = 0;
        } else if (!example::TellReadFailure(path, object)) {
            // Reached only when no read failure was told, so a file gets one reason, not two.
            example::TellFile(path, "type not identified: " + example::ErrorText(identify->GetError()));
        }
        // Comes after the error text is built, since the error record is obtained from the
        // identifier.
        identify->Release();
        // What was printed was read from a file that failed to be read.
        if (status == 0 && example::TellReadFailure(path, object)) status = 2;
    } else {
        fprintf(stderr, "class 68 could not be created\n");
    }
    // Must precede clearing the allocator, through which the object was allocated.
    object->Release();
    func_table.SetHostAllocator(nullptr);
    return status;
}
