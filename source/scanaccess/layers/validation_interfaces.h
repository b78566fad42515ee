// The interfaces through which a digest-checking content layer reaches the
// per-block digest store, tells it about size changes, and reports a failed
// check to its observer.
#pragma once

#include "runtime/types.h"

// Per-block digests keyed by the block's content offset.
class ItfIndexedValidationDataStore {
public:
    virtual bool StoreDigest(u64 blockOffset, const u8* digest, u32 digestLength, u32 blockLength) = 0;   // slot 0
    virtual bool VerifyDigest(u64 blockOffset, const u8* digest, u32 digestLength, u32 blockLength) = 0;  // slot 1
    virtual bool HasDigest(u64 blockOffset) = 0;                                                          // slot 2
    virtual bool RemoveDigest(u64 blockOffset) = 0;                                                       // slot 3

protected:
    ~ItfIndexedValidationDataStore() {}
};

class ItfFileSizeChangeHandlerStrategy {
public:
    virtual bool OnSizeChanged(const u64* oldSize, const u64* newSize) = 0;  // slot 0

protected:
    ~ItfFileSizeChangeHandlerStrategy() {}
};

// The object a failed check is reported on.
class ItfValidatorSubject {
public:
    virtual ~ItfValidatorSubject() {}
};

class ItfValidatorObserver {
public:
    virtual void OnValidationFailed(ItfValidatorSubject* subject) = 0;  // slot 0

protected:
    ~ItfValidatorObserver() {}
};

// A subject with at most one observer, which it does not own.
class CValidatorSubjectSingleObserverImpl : public ItfValidatorSubject {
public:
    explicit CValidatorSubjectSingleObserverImpl(ItfValidatorObserver* observer) : m_observer(observer) {}

    void NotifyObservers() {
        if (m_observer) m_observer->OnValidationFailed(this);
    }
    ItfValidatorObserver* Observer() const { return m_observer; }

private:
    ItfValidatorObserver* m_observer;
};
