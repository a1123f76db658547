#!/usr/bin/env bash
# Installs with apt-get whichever of the named Debian packages are missing.
#
# Package scripts must not start system services (INN, exim): a policy-rc.d
# that refuses every start stands in place during the install and is removed
# afterwards only when this script put it there. inn2 cannot be configured on
# a host whose name has no domain; its inn.conf then gets one and the
# half-done configuration is finished.
set -euo pipefail

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

need=()
for pkg in "$@"; do
  installed "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

asRoot() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# The system daemons, known by the pid files of their packages.
daemonPids=(/run/news/innd.pid /run/exim4/exim.pid)
runningPid() {
  local pid
  pid=$(tr -dc 0-9 2>/dev/null <"$1") || true
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}
declare -A before=()
for file in "${daemonPids[@]}"; do
  before[$file]=$(runningPid "$file" || true)
done

policy=/usr/sbin/policy-rc.d
madePolicy=0
log=$(mktemp)
cleanup() {
  [ "$madePolicy" = 1 ] && asRoot rm -f "$policy"
  # A daemon that the install started anyway is ours to stop; one that ran
  # before is left alone.
  local file pid
  for file in "${daemonPids[@]}"; do
    pid=$(runningPid "$file" || true)
    if [ -n "$pid" ] && [ "$pid" != "${before[$file]}" ]; then
      asRoot kill "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$log"
}
trap cleanup EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | asRoot tee "$policy" >/dev/null
  asRoot chmod 755 "$policy"
  madePolicy=1
fi

# apt-get's output is shown only when something went wrong.
quiet() {
  "$@" >>"$log" 2>&1
}
fail() {
  cat "$log" >&2
  echo "install-deps: $*" >&2
  exit 1
}
aptGet() {
  asRoot env DEBIAN_FRONTEND=noninteractive apt-get -y -qq \
    -o Dpkg::Options::=--force-confold "$@"
}

echo "installing: ${need[*]}"
quiet aptGet update || fail "apt-get update failed"
# inn2's configure step stops on a host name without a domain; so does an
# install that an earlier run left half done. Both are finished here.
if ! quiet aptGet install "${need[@]}"; then
  conf=/etc/news/inn.conf
  if [ -f "$conf" ] && ! grep -Eq '^domain:[[:space:]]*[^[:space:]]' "$conf"; then
    domain=$(hostname -d 2>/dev/null || true)
    [ -n "$domain" ] || domain=localdomain
    if grep -Eq '^#?[[:space:]]*domain:' "$conf"; then
      asRoot sed -i -E "0,/^#?[[:space:]]*domain:.*/s//domain:                 $domain/" "$conf"
    else
      echo "domain:                 $domain" | asRoot tee -a "$conf" >/dev/null
    fi
  fi
  quiet asRoot env DEBIAN_FRONTEND=noninteractive dpkg --configure -a ||
    fail "dpkg --configure -a failed"
  quiet aptGet install "${need[@]}" || fail "apt-get install failed"
fi
for pkg in "${need[@]}"; do
  installed "$pkg" || fail "$pkg is not installed"
done
