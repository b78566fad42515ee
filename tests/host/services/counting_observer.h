// A validator observer that counts the failures it hears and keeps the last
// subject.
#pragma once

#include "scanaccess/layers/validation_interfaces.h"

namespace testhost {

class CountingValidatorObserver : public ItfValidatorObserver {
public:
    void OnValidationFailed(ItfValidatorSubject* subject) override {
        ++m_failures;
        m_lastSubject = subject;
    }
    virtual ~CountingValidatorObserver() {}

    int Failures() const { return m_failures; }
    ItfValidatorSubject* LastSubject() const { return m_lastSubject; }
    void Reset() {
        m_failures = 0;
        m_lastSubject = nullptr;
    }

private:
    int m_failures = 0;
    ItfValidatorSubject* m_lastSubject = nullptr;
};

}  // namespace testhost
