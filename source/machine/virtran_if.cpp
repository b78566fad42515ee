// The signature machine's operations. Until the interpreter is in place each
// operation records ERR_NOT_AVAILABLE and answers failure; out values are left
// untouched.
#include "machine/virtran_if.h"

bool CVirtranIF::Attach(EngineContext*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
void CVirtranIF::Reset() { m_error.SetError(ERR_NOT_AVAILABLE); }
void CVirtranIF::LoadProgram(const u8*) { m_error.SetError(ERR_NOT_AVAILABLE); }
void CVirtranIF::Control(u32) { m_error.SetError(ERR_NOT_AVAILABLE); }
void CVirtranIF::SetParameter(u32, void*, i32) { m_error.SetError(ERR_NOT_AVAILABLE); }
u32 CVirtranIF::IsReady() { return FailWith<u32>(m_error, ERR_NOT_AVAILABLE, 0); }
u16 CVirtranIF::Run() { return FailWith<u16>(m_error, ERR_NOT_AVAILABLE, RUN_ERROR); }
u32 CVirtranIF::Exchange(u32, void*) { return FailWith<u32>(m_error, ERR_NOT_AVAILABLE, 0); }
u32 CVirtranIF::GetInfo(u32, void*) { return FailWith<u32>(m_error, ERR_NOT_AVAILABLE, 0); }
u32 CVirtranIF::GetMatchedNameId(u32*) { return FailWith<u32>(m_error, ERR_NOT_AVAILABLE, 0); }
void CVirtranIF::GetExtraInfo(u32*) { m_error.SetError(ERR_NOT_AVAILABLE); }
