// The plain pointer a decorator keeps to the object it wraps.
#pragma once

class CDecoratorPtrHolderImplBase {};

template <class Itf>
class CDecoratorPtrHolderImplT : public CDecoratorPtrHolderImplBase {
public:
    explicit CDecoratorPtrHolderImplT(Itf* inner) : m_inner(inner) {}

    Itf* Inner() const { return m_inner; }

protected:
    Itf* m_inner;
};
