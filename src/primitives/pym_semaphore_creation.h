// pym_semaphore_creation.h - creating the kernel objects of the exported semaphore classes.
//
// Used by the PymEventSemaphore and PymMutexSemaphore constructors; not exported. Failures are
// reported through log() at level 1, source "pymsemnt".
#pragma once

#include "norvanepym/pym.h"

namespace pym {

/// Creates a manual-reset event, initially signalled, named `baseName` + `suffix`, or opens the
/// existing event of that name, which keeps its state. Null `baseName`: no name. Stores the
/// handle in `*psema4Id` and returns 0. When no handle results (also for a name longer than 519
/// characters, which is refused) or the security attributes fail, the process ends with status 1.
int createEventSemaphore(const char* baseName, const char* suffix, PymSemaphoreId* psema4Id);

/// Creates or opens a mutex as createEventSemaphore does an event. PymSemOwned: the calling
/// thread owns it on return, waiting without limit when the mutex existed already.
/// PymSemUnowned: never waits, and nobody new owns it. Returns 0, or -1 when that wait did not
/// succeed; the handle is stored either way. -1 with platform::lastError() equal to
/// platform::abandonedWaitCode: its owner died holding it, and the calling thread owns it now.
int createMutexSemaphore(const char* baseName, const char* suffix, PymSemaphoreId* psema4Id,
                         PymSemaphoreState state);

/// Adopts the handle `id` that process `pid` holds, for the constructors under `label`: the
/// handle in this process, or 0 after a report of the failed step.
PymSemaphoreId adoptSemaphore(const char* label, PymSemaphoreId id, int pid);

}  // namespace pym
