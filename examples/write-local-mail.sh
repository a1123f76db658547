#!/usr/bin/env bash
# Writes the example site's own outgoing traffic into its message base, as
# the sysop's FidoNet users would with their editors: echomail in two gated
# areas and netmail to the gateway. Run in the site directory after TOSS
# (which creates the areas), with the path of msgtool as the argument.
set -euo pipefail
msgtool="$1"
written="2026-12-16 09:30:00"

# post AREA-ARGS... -- TEXT [CONTROL]: one message; texts have CR line ends.
post() {
  local text="$1" control="$2"
  shift 2
  printf '%b' "$text" >post.text
  printf '%b' "$control" >post.control
  "$msgtool" post "$@" --written "$written" --text post.text --control post.control >/dev/null
  rm -f post.text post.control
}

# Echomail from Jane, a point of this system (User 2:240/5.1 in TANVIK.CFG).
# Her editor wrote a MSGID, a tear line and an origin line; SCAN takes the
# author's address from the origin line.
origin='--- GoldED+/LNX 1.1.5\r * Origin: Jane'"'"'s point (2:240/5.1)\r'
post "Hello all,\r\rthe gateway now sends our echomail out to news too.\r\rJane\r\r$origin" \
     '\001MSGID: 2:240/5.1 6a11c0de\000' \
     --squish --echo msgbase/complinux --from "Jane Point" --to All \
     --subject "Echomail goes out to news now" --orig 2:240/5.1 --dest 2:240/0

# A reply in the *.MSG area: REPLY names the MSGID of the message above, so
# the article's References point at its Message-ID.
post "Newsgroups: de.comm.gateways,alt.test\rCrossposted by a Newsgroups line at the very top of the text.\r\r$origin" \
     '\001MSGID: 2:240/5.1 6a11c0df\001REPLY: 2:240/5.1 6a11c0de\000' \
     --msg --echo msgbase/gateways --from "Jane Point" --to "All" \
     --subject "Re: Echomail goes out to news now" --orig 2:240/5.1 --dest 2:240/0

# Netmail to the gateway's address: To, Cc and Bcc lines at the very start
# of the text name the Internet recipients.
post "To: friend@example.net\rCc: sysop@example.org\rHi,\r\rthis netmail leaves as Internet mail.\r\rJohn\r" \
     '\001MSGID: 2:240/5 0badcafe\001PID: GoldED+ 1.1.5\000' \
     --msg msgbase/netmail --from "John Sysop" --to "UUCP" \
     --subject "Mail to the Internet" --orig 2:240/5 --dest 2:240/5 --attr 0x101

# KillSent (0x80): once sent, this one is deleted from the netmail area.
post "Short note, deleted once sent.\r" '' \
     --msg msgbase/netmail --from "John Sysop" --to "friend@example.net" \
     --subject "Kill when sent" --orig 2:240/5 --dest 2:240/5 --attr 0x181

# Netmail to another node: not for the gateway, it stays as it is.
post "For another FidoNet node.\r" '' \
     --msg msgbase/netmail --from "John Sysop" --to "Somebody" \
     --subject "Not for the gateway" --orig 2:240/5 --dest 2:240/7 --attr 0x101
