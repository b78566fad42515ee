// The layers stacked as the protected temporary-file store stacks them, bottom
// first: write buffer on memory, masking, strict digests, block cache (holding
// the block last written), block operations with the size metadata, router,
// the scanned-object face. The decorator-stack test and fuzz target drive it
// against a flat model.
#pragma once

#include <string>
#include <vector>

#include "host/objects/memory_file_content.h"
#include "host/services/counting_observer.h"
#include "scanaccess/decorators/content_scan_object_adapter.h"
#include "scanaccess/layers/block_cache_layer.h"
#include "scanaccess/layers/block_operations_layer.h"
#include "scanaccess/layers/hash_metadata.h"
#include "scanaccess/layers/hash_validation_layer.h"
#include "scanaccess/layers/obfuscation_layer.h"
#include "scanaccess/layers/read_only_router.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/write_buffer_layer.h"

namespace testhost {

struct ContentLayerStack {
    static const u32 kBlock = 4096;

    // The masking layer repeats `keyBytes` over the content.
    explicit ContentLayerStack(const std::vector<u8>& keyBytes);
    ~ContentLayerStack();
    ContentLayerStack(const ContentLayerStack&) = delete;
    ContentLayerStack& operator=(const ContentLayerStack&) = delete;

    // After a flush the content beneath is the model masked with the key,
    // and every block beneath has the MD5 digest of its clear bytes. Empty
    // when so; else what differs first.
    std::string BeneathMismatch(const std::vector<u8>& model);

    std::vector<u8> key;
    MemoryFileContent bottom;
    CTempFileDecoratorStackHashMetadata digests;
    CTempFileDecoratorStackSizeMetadata size;
    CountingValidatorObserver observer;
    CFileContentDecoratorWriteBuffer writeBuffer;
    CFileContentDecoratorObfuscationSimple mask;
    CFileContentDecoratorHashValidation hash;
    CFileContentDecoratorBlockCacheSimple cache;
    CFileContentDecoratorBufferOperationsToBlockOperations blocks;
    CFileContentDecoratorReadOnlyRouter router;
    CFileContentToIScanObjectAdapter* top;
};

}  // namespace testhost
