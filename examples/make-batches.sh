#!/usr/bin/env bash
# Rebuilds the example site's inbound and mailbox from the article sources
# under examples/articles: a plain rnews batch, a gzip rnews batch and a
# mailbox of three mails. The results are part of the repository; run this
# only after changing an article.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/articles"
site="$here/site"

# One "#! rnews <bytes>" line per article, then the article itself.
batch() {
  local f
  for f in "$@"; do
    printf '#! rnews %d\n' "$(wc -c <"$f")"
    cat "$f"
  done
}

mkdir -p "$site/inbound" "$site/mail"

# EXTRACTSKIP 12 cuts the first 12 bytes of every batch before the
# extractor sees it: the "#! gunbatch" line of a compressed batch, and a
# 12-byte line of the same length in front of a plain one.
{ printf '#! unpacked\n'; batch "$src"/plain/*; } >"$site/inbound/0001.rnews"
{ printf '#! gunbatch\n'; batch "$src"/gzip/* | gzip -9 -n; } >"$site/inbound/0002.rnews"

# Mails separated by lines of four SOH bytes, with CR LF line ends as a
# DOS-side delivery agent would leave them.
first=1
for f in "$src"/mail/*; do
  [ $first = 1 ] || printf '\001\001\001\001\r\n'
  first=0
  sed 's/$/\r/' "$f"
done >"$site/mail/sysop.box"
