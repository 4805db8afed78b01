// The trace log. Until it is built out, no Tracer is ever installed and every trace call
// returns at once.
#include "utilities/core/tracer.h"

HRESULT Tracer::Create() { return E_NOTIMPL; }

void Tracer::Destroy() {}

void Tracer::Trace(Tracer* tracer, const char*, uint16_t, TraceLevel, TraceCategory, bool,
                   const WCHAR*, ...) {
  (void)tracer;
}

void Tracer::TracePlain(Tracer* tracer, TraceLevel, TraceCategory, const WCHAR*, ...) {
  (void)tracer;
}

void Tracer::TraceStream(TraceLevel, TraceCategory, IStream*) {}
