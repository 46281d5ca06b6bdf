#!/bin/sh
# Installs the Debian packages Postrix builds and tests with (among them the
# MTA the transport tests run as a private instance: Postfix, with swaks and
# Python's aiosmtpd as its clients and sinks, and PostgreSQL, whose throwaway
# clusters the tests of post offices in PostgreSQL start, with iproute2 and
# nftables for the suite that runs its clients on hosts of their own), and the sync
# clients the IMAP tests drive: mbsync (isync) and Node with npm, which
# installs imapflow from tests/clients/package-lock.json; with the argument "bench",
# also the reference peers the benchmarks run (Dovecot).
# As root it runs apt-get, with system services kept from starting (only
# private instances are ever run); otherwise it prints the one line to run
# and fails.
set -eu

packages="cmake make g++ pkg-config tcl tcl-dev libsqlite3-dev libsodium-dev libicu-dev libgtest-dev
libgmock-dev libsqlite3-tcl clang libclang-rt-14-dev libgmime-3.0-dev media-types python3
libxml2-dev libpython3.11-testsuite libasio-dev libssl-dev libtomlplusplus-dev openssl mutt tmux
postfix swaks python3-aiosmtpd postgresql libpq-dev iproute2 nftables isync nodejs"
# Node from elsewhere (NodeSource) brings its own npm and conflicts with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  packages="$packages npm"
fi
if [ "${1:-}" = bench ]; then
  packages="$packages dovecot-core dovecot-lmtpd dovecot-imapd"
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # A policy that refuses to start services, for the length of the install.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  # Postfix asks how the system's own mail is set up: it is not (the tests
  # run private instances with their own config).
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
else
  echo "Postrix needs these Debian packages:$missing" >&2
  echo "Run:  sudo apt-get install -y$missing" >&2
  exit 1
fi
