#!/usr/bin/env bash
# Installs with apt-get whichever of the named Debian packages are missing.
#
# The host stays as it was, apart from the new packages:
# - apt-get never removes a package for one of these (--no-remove): it
#   fails instead.
# - Debian installs one mail transport agent at a time; a package that is
#   one (exim4-daemon-light for the exim tests) is left out with a line
#   saying so when the host has another, and the tests that need it skip.
# - Package scripts must not start system services (INN, exim): a
#   policy-rc.d that refuses every start stands in place during the install
#   and is removed afterwards only when this script put it there. A daemon
#   that starts anyway is stopped, and a service that the install enabled at
#   boot is disabled again.
# inn2 cannot be configured on a host whose name has no domain; its inn.conf
# then gets one and the half-done configuration is finished.
#
# Sourced (". scripts/install-deps.sh"), it only defines its functions.
set -euo pipefail

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

asRoot() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# The mail transport agent of this host: the first package on it (installed
# or half so) that provides mail-transport-agent, else whatever owns
# $sendmail ("an unpackaged ..." when no package does). Prints nothing and
# fails when there is none. (The readers here read to the end: one that
# stops early would fail the pipe, under pipefail, with SIGPIPE.)
sendmail=/usr/sbin/sendmail
hostMta() {
  local mta owner
  mta=$(dpkg-query -W -f='${Package}\t${Status}\t${Provides}\n' 2>/dev/null |
    awk -F'\t' '!found && $2 !~ /(not-installed|config-files)$/ &&
                $3 ~ /(^|[ ,])mail-transport-agent([ ,(]|$)/ { print $1; found = 1 }' || true)
  if [ -z "$mta" ] && { [ -e "$sendmail" ] || [ -L "$sendmail" ]; }; then
    owner=$(dpkg-query -S "$sendmail" 2>/dev/null |
      awk -v path="$sendmail" '!found && $0 ~ /^[^ :]+: / && substr($0, index($0, ": ") + 2) == path {
        print substr($0, 1, index($0, ": ") - 1); found = 1 }' || true)
    mta=${owner:-an unpackaged $sendmail}
  fi
  [ -n "$mta" ] && echo "$mta"
}

# Whether apt knows `package` as a mail transport agent.
isMta() {
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    grep -E '^Provides:(.*[ ,])?mail-transport-agent([ ,(]|$)' >/dev/null
}

# Takes out of `need` every mail transport agent but the host's own, saying
# why.
need=()
leaveOutOtherMtas() {
  local pkg mta keep=()
  for pkg in ${need[@]+"${need[@]}"}; do
    if isMta "$pkg" && mta=$(hostMta) && [ "$mta" != "$pkg" ]; then
      echo "install-deps: not installing $pkg: $mta is the mail transport agent here," \
        "and installing $pkg would remove it (the tests that need $pkg are skipped)"
    else
      keep+=("$pkg")
    fi
  done
  need=(${keep[@]+"${keep[@]}"})
}

# Whatever starts at boot: "unit NAME" for every enabled systemd service or
# socket, "rc NAME" for every boot script linked into runlevels 2 to 5, one
# a line, sorted.
rcRoot=/etc
enabledServices() {
  {
    if command -v systemctl >/dev/null 2>&1; then
      systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null |
        awk '$1 ~ /\.(service|socket)$/ { print "unit " $1 }' || true
    fi
    local link name
    for link in "$rcRoot"/rc[2-5].d/S*; do
      [ -e "$link" ] || [ -L "$link" ] || continue
      name=${link##*/S}
      echo "rc ${name#[0-9][0-9]}"
    done
  } | sort -u
}

# Disables at boot what is enabled now but was not in `before` (the output
# of enabledServices then): systemd's units with systemctl, boot scripts with
# update-rc.d.
disableNewServices() {
  local before=$1 kind name
  while read -r kind name; do
    [ -n "$name" ] || continue
    echo "install-deps: disabling $name at boot: the install enabled it"
    case $kind in
      unit) asRoot systemctl disable --quiet "$name" >/dev/null 2>&1 ;;
      rc) asRoot update-rc.d "$name" disable >/dev/null 2>&1 ;;
    esac || echo "install-deps: could not disable $name" >&2
  done < <(comm -13 <(printf '%s\n' "$before" | sort) <(enabledServices))
}

policy=/usr/sbin/policy-rc.d
# The system daemons, known by the pid files of their packages.
daemonPids=(/run/news/innd.pid /run/exim4/exim.pid)
runningPid() {
  local pid
  pid=$(tr -dc 0-9 2>/dev/null <"$1") || true
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

main() {
  local pkg
  for pkg in "$@"; do
    installed "$pkg" || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  leaveOutOtherMtas
  [ ${#need[@]} -eq 0 ] && return 0

  declare -gA before=()
  local file
  for file in "${daemonPids[@]}"; do
    before[$file]=$(runningPid "$file" || true)
  done
  servicesBefore=$(enabledServices)

  madePolicy=0
  log=$(mktemp)
  trap cleanup EXIT
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | asRoot tee "$policy" >/dev/null
    asRoot chmod 755 "$policy"
    madePolicy=1
  fi

  quiet aptGet update || fail "apt-get update failed"
  # Only now does apt know every package it may be asked for.
  leaveOutOtherMtas
  [ ${#need[@]} -eq 0 ] && return 0
  echo "installing: ${need[*]}"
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
}

cleanup() {
  [ "$madePolicy" = 1 ] && asRoot rm -f "$policy"
  # A daemon that the install started anyway is ours to stop; one that ran
  # before is left alone. So is a service enabled before.
  local file pid
  for file in "${daemonPids[@]}"; do
    pid=$(runningPid "$file" || true)
    if [ -n "$pid" ] && [ "$pid" != "${before[$file]}" ]; then
      asRoot kill "$pid" 2>/dev/null || true
    fi
  done
  disableNewServices "$servicesBefore"
  rm -f "$log"
}

# apt-get's output is shown only when something went wrong.
quiet() {
  "$@" >>"$log" 2>&1
}
fail() {
  cat "$log" >&2
  echo "install-deps: $*" >&2
  exit 1
}
# Never removes a package: an install that would fails instead.
aptGet() {
  asRoot env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-remove \
    -o Dpkg::Options::=--force-confold "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
