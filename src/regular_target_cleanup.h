// How a regular-file target is closed, and how it is cleaned up when the
// run fails or is interrupted: no half image stays under any of its names,
// and a target the run never wrote to is left as it was.
#pragma once

#include "failure.h"
#include "target_file.h"

// Closes the image's own descriptor, which reports any write error the file
// system deferred; the lock stays with the lock keeper.
failure close_regular_target(target_file& target);

// After a failure: a target that was written to (`changed`) is emptied
// through its descriptor and its name removed; one that wasn't is left
// alone, unless this run created it. Also undoes an open that can't go on.
void discard_regular_target(target_file& target, bool changed);

// Closes the lock keeper, letting the next run waiting on the file go.
void release_regular_target(target_file& target);
