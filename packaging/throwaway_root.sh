#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this machine: a private mount namespace in which
# an overlay of / (changes kept in memory) is the root. Packages installed, accounts made and
# units enabled there are gone when the command ends; this machine's own root is not touched.
# The command sees this machine's files as they are (the repository and its builds included), so
# anything it needs built is built before. Needs root and overlayfs.
#
#   packaging/throwaway_root.sh <command> [<argument>...]
set -euo pipefail

[ "$#" -gt 0 ] || { echo "usage: $0 <command> [<argument>...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "throwaway_root: must run as root" >&2; exit 1; }

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/throwaway-root.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT

status=0
unshare --mount --propagation private --fork bash -euo pipefail -c '
  scratch=$1
  repo=$2
  shift 2
  mount -t tmpfs -o mode=0755 throwaway "$scratch"
  mkdir -- "$scratch/upper" "$scratch/work" "$scratch/root"
  mount -t overlay throwaway -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  for fs in /proc /sys /dev /dev/pts; do
    [ -d "$fs" ] && mount --rbind "$fs" "$scratch/root$fs"
  done
  # A fresh /run and /tmp, as after a boot.
  mount -t tmpfs -o mode=0755 run "$scratch/root/run"
  mount -t tmpfs -o mode=1777 tmp "$scratch/root/tmp"
  # The repository stays where it is, also when it lives under /tmp (a CI clone, say).
  mkdir -p -- "$scratch/root$repo"
  mount --bind "$repo" "$scratch/root$repo"
  exec chroot "$scratch/root" "$@"
' throwaway "$scratch" "$repo" "$@" || status=$?
exit "$status"
