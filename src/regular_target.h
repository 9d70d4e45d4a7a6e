// Sealing into a regular file: one pass, and, after any failure or a
// termination signal, no half image left under any of the file's names.
#pragma once

#include "payload_file.h"
#include "report.h"
#include "seal_settings.h"
#include "target_file.h"

// Writes the image into the locked `target`, reports, and returns the exit
// status. A held termination signal ends the process by that signal, once
// the half image is cleaned up.
int seal_into_regular_file(const payload_file& payload, target_file& target,
                           const seal_settings& settings, report_channel channel);
