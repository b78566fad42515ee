// Input read as operations on the store's stack of content layers (write
// buffer, masking, strict digests, block cache, block operations with size
// metadata, router, scanned-object face), checked against a flat model; at
// every commit the bytes beneath are the model masked with the key and every
// block's digest is OpenSSL's MD5 of its clear bytes.
#include <cstddef>
#include <cstdint>

#include "host/objects/content_layer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testhost::FuzzDecoratorStack(data, size); }
