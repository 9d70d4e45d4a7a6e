#!/usr/bin/env bash
# install_packages.sh STEP...: installs the Debian packages that the named
# steps of .ci/run need (.ci/packages), whichever are missing, in one
# apt-get run. For the docs step, also every package that a "# needs:" line
# of the documents' sh blocks names, so each block runs as written. Needs
# root when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

wanted=()
for name in "$@"; do
  line=$(awk -v step="$name" '$1 == step' .ci/packages)
  [[ -n $line ]] || fail "no step '$name' in .ci/packages"
  read -ra packages <<<"$line"
  wanted+=("${packages[@]:1}")
  if [[ $name == docs ]]; then
    mapfile -t listed < <(documents)
    read -ra packages <<<"$(sh_blocks "${listed[@]}" | awk -F '\t' '$5 ~ /^# needs: apt-get install / {
      sub(/^# needs: apt-get install /, "", $5); print $5 }' | tr '\n' ' ')"
    wanted+=("${packages[@]}")
  fi
done

missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  ok "the packages of step(s) $* are installed"
  exit 0
fi
printf 'installing: %s\n' "${missing[*]}"
# The lists may be missing (a fresh machine) or stale: refresh them unless
# that was done within the hour.
if [[ -z $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null) ]]; then
  apt-get update
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
