#!/usr/bin/env bash
# Writes a throw-away PAM configuration folder for trying the directory logon without root and
# without touching /etc (the same folder as tests/app/pam_fixture.h):
#   scripts/test-pam-service.sh DIR [USER PASSWORD]...
# Users default to alice/wonder1, bob/builder2 and carol/c4r0l-Pass. Then start the server with
#   VARDEX_PAM_CONFDIR=DIR and domain=vardex-test in the key file.
# Services: vardex-test (pam_userdb over DIR/users.db), vardex-deny (always refuses),
# vardex-account-deny (password checked, account step refuses), other (accepts anything: a
# check that falls back to it for a missing service would show).
set -euo pipefail
if (($# < 1 || ($# - 1) % 2)); then
  echo "usage: $0 DIR [USER PASSWORD]..." >&2
  exit 2
fi
dir=$(realpath -m "$1")
shift
(($#)) || set -- alice wonder1 bob builder2 carol c4r0l-Pass
mkdir -p "$dir"
umask 077
input=$(mktemp "$dir/users.XXXXXX")
trap 'rm -f "$input"' EXIT
while (($#)); do printf '%s\n%s\n' "$1" "$2" >>"$input"; shift 2; done
rm -f "$dir/users.db"
db5.3_load -T -t hash -f "$input" "$dir/users.db"
userdb="pam_userdb.so db=$dir/users crypt=none"
printf 'auth required %s\naccount required %s\n' "$userdb" "$userdb" >"$dir/vardex-test"
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >"$dir/vardex-deny"
printf 'auth required %s\naccount required pam_deny.so\n' "$userdb" >"$dir/vardex-account-deny"
printf '%s required pam_permit.so\n' auth account password session >"$dir/other"
echo "PAM test folder: $dir (set VARDEX_PAM_CONFDIR=$dir, domain=vardex-test)"
