/*
 * Puts the masking layer on top of the adapter's content chain, over the inner object's forwarder.
 */
#include "scanaccess/decorators/obfuscation_decorator.h"

CIScanObjectDecoratorObfuscationSimple::CIScanObjectDecoratorObfuscationSimple(IHostServices* host, IScanObject* inner,
                                                                               const u8* key, u32 keyLength,
                                                                               u64 blockSize)
    : CScanObjectDecoratorWrapFileContent(host, inner, static_cast<u8>(1)),
      m_mask(Forwarder(), key, keyLength, blockSize) {
    SetContent(&m_mask);
}

// m_mask is destroyed before the base class, so the base's pointer to it is cleared first.
CIScanObjectDecoratorObfuscationSimple::~CIScanObjectDecoratorObfuscationSimple() { ClearContent(); }
