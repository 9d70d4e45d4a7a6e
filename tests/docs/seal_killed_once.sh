#!/usr/bin/env bash
# Put in place of imgseal by a build test, with the real tool moved to
# "$0.real": runs it once under strace, which kills it by SIGKILL as it writes
# the header (the payload all written, the header still the placeholder, as
# the OOM killer or timeout -s KILL can leave an image), puts the real tool
# back, and dies by SIGKILL itself, so that the build sees a seal killed by
# that signal. With IMGSEAL_KILL_BUILD=<process group> in the environment,
# that group (the build tool and every sub-make) is killed too, as a job
# cancelled hard is.
real="$0.real"
strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL "$real" "$@"
mv -f "$real" "$0"
# The group may be in "$0.kill-build" instead, for a build tool that gives
# its commands an environment of its own (tup).
group=${IMGSEAL_KILL_BUILD:-}
if [[ -z $group && -e $0.kill-build ]]; then
  group=$(cat "$0.kill-build")
fi
rm -f "$0.kill-build"
if [[ -n $group ]]; then
  kill -KILL -- "-$group"
fi
kill -KILL $$
