#!/usr/bin/env bash
# Runs the bundled example site: builds tanvik and msgtool if needed,
# copies the site to a scratch directory, runs "tanvik TOSS" there and
# lists what arrived in every area with msgtool; then writes a few echomail
# and netmail messages of the site's own users, runs "tanvik SCAN" and shows
# the news articles and mails it handed to the site's inews and rmail.
#
#   examples/run.sh              build in build-example/, toss in a new scratch dir
#   TANVIK_BUILD=build-normal examples/run.sh
#                                use (and update) an existing build directory
#   bash /usr/share/doc/tanvik/examples/run.sh
#                                installed: runs the tanvik and msgtool on PATH
#   TANVIK_BINDIR=DIR examples/run.sh
#                                runs DIR/tanvik and DIR/msgtool as they are
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"

# 1. The programs: given, built from the source tree this script sits in
#    (only what changed; the first time configures without the tests, after
#    installing the compiler and CMake if the machine lacks them), or the
#    installed ones.
if [ -n "${TANVIK_BINDIR:-}" ]; then
  bindir="$TANVIK_BINDIR"
elif [ -f "$repo/CMakeLists.txt" ]; then
  build="${TANVIK_BUILD:-$repo/build-example}"
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac
  bash "$repo/scripts/install-deps.sh" g++ cmake make gzip pkg-config libgmime-3.0-dev libxml2-dev
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DTANVIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target tanvik msgtool >/dev/null
  bindir="$build"
else
  if ! command -v tanvik >/dev/null; then
    echo "run.sh: tanvik is not installed (or set TANVIK_BINDIR)" >&2
    exit 1
  fi
  bindir="$(dirname "$(command -v tanvik)")"
fi
tanvik="$bindir/tanvik"
msgtool="$bindir/msgtool"

# 2. A scratch copy of the site, so the example can be run again and again.
site="$(mktemp -d "${TMPDIR:-/tmp}/tanvik-example.XXXXXX")"
cp -R "$here/site/." "$site/"
mkdir -p "$site/msgbase" "$site/dupes"
cd "$site"
echo "== example site copied to $site"
echo "== inbound before the run:"; ls -l inbound mail

# 3. The main job: toss every news batch and mailbox into the message base.
#    -f names the echotoss file that lists the areas that received news
#    (option values follow the letter directly).
echo
echo "== tanvik TOSS -fechotoss.log"
status=0
"$tanvik" TOSS -fechotoss.log || status=$?
echo
echo "== exit code $status; inbound and mail after the run:"; ls -l inbound mail
echo
echo "== echotoss.log (areas with new news, for the SCAN side):"; cat echotoss.log
echo "== lastscan.dat (per-area last-scanned uids):"; cat lastscan.dat
echo
echo "== TANVIK.LOG:"; cat TANVIK.LOG

# 4. What arrived, area by area, as the message base holds it.
#    Every area but a NetArea is an echo area: in the *.MSG format its 1.msg
#    holds the high-water mark rather than a message.
while read -r kind tag path rest; do
  echo=--echo
  case "$kind" in
    [Nn]et[Aa]rea) echo= ;;
    [Ee]cho[Aa]rea|[Ll]ocal[Aa]rea|[Bb]ad[Aa]rea|[Dd]upe[Aa]rea) ;;
    *) continue ;;
  esac
  format=--msg
  case "$rest" in *-\$*) format=--squish ;; esac
  echo
  echo "== $tag (${format#--} area $path):"
  "$msgtool" list $format $echo "$path" || echo "   (no messages)"
done <SQUISH.CFG

# 5. The other direction: the site's users write echomail in two gated areas
#    and netmail to the gateway; SCAN hands the echomail to Inews as news
#    articles and the netmail to Rmail as mail. The example's bin/inews and
#    bin/rmail file what they get under outgoing/.
echo
echo "== local users write echomail and netmail (examples/write-local-mail.sh)"
bash "$here/write-local-mail.sh" "$msgtool"
echo
echo "== tanvik SCAN"
status=0
"$tanvik" SCAN || status=$?
echo
echo "== exit code $status; lastscan.dat now:"; cat lastscan.dat
for f in outgoing/news/* outgoing/mail/*; do
  [ -f "$f" ] || continue
  echo
  echo "== $f:"
  cat "$f"
done
echo
echo "== NETMAIL after the scan (sent messages carry Sent; the KillSent one is gone):"
"$msgtool" list --msg msgbase/netmail
echo
echo "== the site stays in $site: try '$msgtool' there to read a message"
