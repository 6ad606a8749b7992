// oru_semaphore_creation.h - creating the kernel objects of the library's own semaphores.
//
// Used by the OruEventSemaphore and OruMutexSemaphore constructors. Failures are traced at level
// 1, component "sem", source "orusemnt", without the trace file lock.
#pragma once

#include "norvanepym/pym_server.h"

namespace oru {

/// Creates a manual-reset event, initially signalled, named `baseName` + `suffix`, or opens the
/// existing event of that name, which keeps its state. Null `baseName`: no name. Stores the
/// handle in `*psema4Id` and returns 0. When no handle results (also for a name longer than 519
/// characters, which is refused) or the security attributes fail, the process ends with status 1.
int createEventSemaphore(const char* baseName, const char* suffix, OruSemaphoreId* psema4Id);

/// Creates or opens a mutex as createEventSemaphore does an event. OruSemOwned: the calling
/// thread owns it on return, waiting without limit when the mutex existed already.
/// OruSemUnowned: never waits, and nobody new owns it. Returns 0, or -1 when that wait did not
/// succeed; the handle is stored either way. -1 with pym::platform::lastError() equal to
/// pym::platform::abandonedWaitCode: its owner died holding it, and the calling thread owns it now.
int createMutexSemaphore(const char* baseName, const char* suffix, OruSemaphoreId* psema4Id,
                         OruSemaphoreState state);

/// Adopts the handle `id` that process `pid` holds, for the constructors under `label`: the
/// handle in this process, or 0 after a level-1 trace of the failed step. Traces the handle
/// obtained at level 4.
OruSemaphoreId adoptSemaphore(const char* label, OruSemaphoreId id, int pid);

}  // namespace oru
