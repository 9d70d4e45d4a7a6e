// What stopped a run, as a value handed back to the step that reports it.
// Every message text lives in report.cpp; the steps only say what happened.
#pragma once

enum class failure_kind {
    none,
    payload_unopenable,  // missing, unreadable, or not a regular file
    payload_too_large,   // beyond the signed 32-bit payload length
    target_unopenable,
    target_is_payload,
    read_failed,      // error: the read's errno
    payload_shrank,   // the payload ended before its size
    payload_changed,  // its bytes, size or times changed while it was read
    write_failed,     // error: the errno of the write, sync or close
    interrupted,      // a held termination signal arrived; nothing is reported
    unreported,       // a message could not be delivered; nothing more can be
};

struct failure {
    failure_kind kind;
    int error;  // an errno where the kind has one, else 0
};

inline constexpr failure no_failure{failure_kind::none, 0};

constexpr bool failed(failure f)
{
    return f.kind != failure_kind::none;
}

// The failure of a write, sync or close of the target that gave `error`
// (no failure for 0).
constexpr failure write_failure(int error)
{
    return error == 0 ? no_failure : failure{failure_kind::write_failed, error};
}
