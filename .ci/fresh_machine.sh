#!/usr/bin/env bash
# fresh_machine.sh [--root DIR] [STEP...]: CI as a new machine meets it.
# Makes a minimal Debian root (mmdebstrap, variant minbase, from this
# machine's apt sources) holding nothing but apt and git, clones this commit
# into it and runs `CI=true bash .ci/run STEP...` there as root, with no
# standard input. /proc, /sys and /dev are this machine's, and the root is
# bind-mounted onto itself, so that it can be pivoted to and `unshare -m`
# works inside. The root is DIR,
# which must be empty, or a new folder under /var/tmp; it is kept for a look
# afterwards. The mounts go when the script ends: while `grep ROOT
# /proc/mounts` still shows one, removing the root would remove this
# machine's /dev with it. Not part of .ci/run: it takes long, and needs root
# and mmdebstrap on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

[[ $EUID == 0 ]] || fail "must run as root (makes a root file system and mounts into it)"
command -v mmdebstrap >/dev/null || fail "needs mmdebstrap (apt-get install mmdebstrap)"
[[ -z $(git status --porcelain) ]] || printf 'note: uncommitted changes are not in the clone\n'

root=""
if [[ ${1-} == --root ]]; then
  root=$2
  shift 2
fi
[[ -n $root ]] || root=$(mktemp -d /var/tmp/imgseal-fresh.XXXXXX)
mkdir -p "$root"
root=$(realpath "$root")
[[ -z $(ls -A "$root" 2>/dev/null) ]] || fail "$root is not empty"

suite=$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
((${#sources[@]})) || fail "no apt sources in /etc/apt"
step "mmdebstrap $suite minbase into $root"
# The apt settings of this machine go in too: its mirror may need them.
mmdebstrap --variant=minbase --include=git,ca-certificates \
  --setup-hook='mkdir -p "$1/etc/apt/apt.conf.d"' \
  --setup-hook='for f in /etc/apt/apt.conf.d/*; do [ -f "$f" ] && cp "$f" "$1/etc/apt/apt.conf.d/"; done' \
  "$suite" "$root" "${sources[@]}"
cp /etc/resolv.conf "$root/etc/resolv.conf"

step "clone $(git rev-parse --short HEAD) into $root/root/imgseal"
git clone --quiet "$PWD" "$root/root/imgseal"

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
mount --bind "$root" "$root" && mounts+=("$root")
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounts+=("$root/sys")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounts+=("$root/dev")

step "CI=true bash .ci/run $* in $root"
status=0
# The root is entered by pivot_root in a mount namespace of its own, not by
# chroot: a chrooted process may not make the user namespaces that Bazel's
# linux-sandbox starts each action in, and a new machine's may.
unshare --mount --propagation private -- /bin/sh -c '
  cd "$1" && mkdir -p .old-root && pivot_root . .old-root && cd / &&
    umount -l /.old-root && rmdir /.old-root || exit 125
  shift
  exec /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true bash -c "cd /root/imgseal && bash .ci/run \"\$@\"" run "$@"' enter "$root" "$@" </dev/null ||
  status=$?
((status == 0)) || fail ".ci/run in the fresh root $root exited with status $status"
ok ".ci/run passed in the fresh root $root"
