#!/usr/bin/env bash
# Black-box tests of tovrel.dll under Wine, by clients nobody here wrote: regsvr32 registers it,
# cscript runs VBScript and JScript that create ServiceAccount by its ProgID and call it against
# the loopback HTTPS token endpoint of the Linux tests (tests/support/token_endpoint_server.py),
# whose test CA a small Windows program adds to this prefix's Root store (never the host's).
# The component asks WinHTTP to check revocation, which on Windows fails a certificate that
# names no source of revocation status: the server certificate names a CRL that a plain file
# server on 127.0.0.1 serves. Wine matches the host name only against DNS names, never against
# an IP address name, so the endpoint is https://localhost (which resolves to 127.0.0.1 only;
# the servers listen there) and not https://127.0.0.1 (docs/windows.md).
#   black_box.sh BUILD_FOLDER      (scripts/test windows runs it with its wineserver up)
# Prints one line per check and ends with status 1 when any failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
bin=$build/bin
: "${WINEPREFIX:?the caller sets up the prefix and its wineserver}"
work=$(mktemp -d "$build/black-box.XXXXXX")
server_pid=""
plain_pid=""
crl_pid=""
revoked_pid=""
cleanup() {
  [ -n "$revoked_pid" ] && kill "$revoked_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$plain_pid" ] && kill "$plain_pid" 2>/dev/null
  [ -n "$crl_pid" ] && kill "$crl_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check NAME CONDITION-STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then echo "PASS $1"; else echo "FAIL $1 ${3:-}"; failures=$((failures + 1)); fi
}
win() { winepath -w "$1" 2>/dev/null; }
# The test servers run on Debian's interpreter when there is one, not a version manager's shim.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# A script's output without Wine's CR line ends.
run_script() { wine cscript //nologo "$(win "$here/$1")" "${@:2}" 2>/dev/null | tr -d '\r'; }

# ---- Keys, the test CA and the endpoint ----------------------------------------------------
email=robot@example.com
user=admin@example.org
scopes="https://mail.example.com/ openid"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/public.pem"
"$python" - "$work/key.pem" "$work/key.json" "$email" <<'PY'
import json, sys
pem = open(sys.argv[1]).read()
json.dump({"type": "service_account", "project_id": "example", "private_key_id": "k1",
           "private_key": pem, "client_email": sys.argv[3], "client_id": "1"},
          open(sys.argv[2], "w"))
PY
mkdir -p "$work/crl"
"$python" -u -m http.server 0 --bind 127.0.0.1 --directory "$work/crl" > "$work/crl_port" 2> "$work/crl.log" &
crl_pid=$!
for _ in $(seq 50); do grep -q ' port ' "$work/crl_port" 2>/dev/null && break; sleep 0.1; done
crl_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/crl_port")
"$python" "$source_dir/tests/support/make_test_pki.py" "$work" --crl-url "http://127.0.0.1:$crl_port/ca.crl"
cp "$work/ca.crl" "$work/crl/"
wine "$bin/trust_test_ca.exe" "$(win "$work/ca.pem")" 2>/dev/null
check "the test CA is added to the prefix's Root store" $?

"$python" "$source_dir/tests/support/token_endpoint_server.py" --cert "$work/good.pem" \
  --key "$work/good.key" --json-key "$work/key.json" --expect-user "$user" \
  --token "token-$RANDOM$RANDOM" --record "$work/record.jsonl" > "$work/port" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
endpoint="https://localhost:$port/oauth2/v4/token"
token=$(tr '\0' '\n' < /proc/$server_pid/cmdline | grep '^token-')

# The same endpoint over plain http (allowed to a loopback address), so that the answers'
# handling is checked apart from Wine's TLS.
"$python" "$source_dir/tests/support/token_endpoint_server.py" --json-key "$work/key.json" \
  --expect-user "$user" --token "$token" > "$work/plain_port" 2> "$work/plain.log" &
plain_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/plain_port" 2>/dev/null && break; sleep 0.1; done
plain_endpoint="http://127.0.0.1:$(awk '/PORT/ {print $2}' "$work/plain_port")/oauth2/v4/token"
set_endpoint() {
  wine reg add 'HKLM\Software\Corvane\Tessel\Auth' /v TokenEndpoint /t REG_SZ /d "$1" /f >/dev/null 2>&1
}

# The machine's settings: the token endpoint, and a trace log with everything on in a folder
# of the test's own.
logs=$work/logs
mkdir -p "$logs"
wine reg add 'HKLM\Software\Corvane\Tessel\Auth' /v TokenEndpoint /t REG_SZ /d "$endpoint" /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Corvane\Tessel\Tracing' /v Level /t REG_DWORD /d 255 /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Corvane\Tessel\Tracing' /v Categories /t REG_DWORD /d 0xFFFFFFFF /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Corvane\Tessel' /v LogFolder /t REG_SZ /d "$(win "$logs")" /f >/dev/null 2>&1

# ---- Registration ----------------------------------------------------------------------------
clsid='{F52B19BD-F687-4D5D-850F-9068E3BB4809}'
# regsvr32's status says which step failed (3: loading the DLL, 4: DllRegisterServer...); with
# /s it shows nothing else.
wine regsvr32 /s "$(win "$bin/tovrel.dll")" 2>/dev/null
status=$?
check "regsvr32 /s registers" $status "status $status"
wine reg query "HKCR\\CLSID\\$clsid\\InprocServer32" 2>/dev/null | tr -d '\r' | grep -qi 'tovrel.dll'
check "the class's InprocServer32 names the DLL" $?

# ---- The object, from VBScript and JScript -----------------------------------------------------
for script in call.vbs call.js; do
  out=$(run_script "$script" GetVersion)
  echo "$out" | grep -q '"version" : "1.3.0.0"'
  check "$script GetVersion" $? "$out"

  jwt=$(run_script "$script" GetJwt "$user" "$scopes" "$(win "$work/key.json")" "$endpoint")
  IFS=. read -r header claims signature <<< "$jwt"
  printf '%s.%s' "$header" "$claims" > "$work/signed"
  "$python" -c 'import base64,sys; s=sys.argv[1]; sys.stdout.buffer.write(base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)))' \
    "$signature" > "$work/signature" 2>/dev/null
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature" "$work/signed" >/dev/null 2>&1
  check "$script GetJwt: the assertion verifies with openssl" $? "$jwt"

  for url in "$endpoint" "$plain_endpoint"; do
    set_endpoint "$url"
    out=$(run_script "$script" GetAccessTokenWithJson "$user" "$scopes" "$(win "$work/key.json")")
    echo "$out" | grep -q "\"access_token\" *: *\"$token\""
    check "$script GetAccessTokenWithJson gets the token from ${url%:*}" $? "$out"
  done

  out=$(run_script "$script" GetAccessTokenWithJson "nobody@example.org" "$scopes" "$(win "$work/key.json")")
  echo "$out" | grep -q '"error"'
  check "$script a 400 answer comes back as its text" $? "$out"

  out=$(run_script "$script" GetAccessTokenWithJson "$user" "$scopes" 'C:\no\such\key.json')
  status=$?
  [[ "$out" == error\ 0x* ]]
  check "$script a missing key file fails with an error" $? "$out"
done

# ---- Revocation --------------------------------------------------------------------------------
# The same endpoint with a certificate the CA's CRL revokes: the component has WinHTTP check
# revocation, so the request is never sent.
"$python" "$source_dir/tests/support/token_endpoint_server.py" --cert "$work/revoked.pem" \
  --key "$work/revoked.key" --json-key "$work/key.json" --expect-user "$user" \
  --record "$work/revoked.jsonl" > "$work/revoked_port" 2> "$work/revoked.log" &
revoked_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/revoked_port" 2>/dev/null && break; sleep 0.1; done
set_endpoint "https://localhost:$(awk '/PORT/ {print $2}' "$work/revoked_port")/oauth2/v4/token"
out=$(run_script call.vbs GetAccessTokenWithJson "$user" "$scopes" "$(win "$work/key.json")")
[[ "$out" == error\ 0x* ]] && [ ! -s "$work/revoked.jsonl" ]
check "a revoked server certificate is refused before the request is sent" $? "$out"

# ---- The command line, tovrel.exe, beside the DLL -------------------------------------------
tovrel() { wine "$bin/tovrel.exe" "$@" 2>"$work/tovrel.err" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
set_endpoint "$endpoint"
out=$(tovrel version)
status=$?
[ "$status" -eq 0 ] && grep -q '"version" : "1.3.0.0"' <<< "$out"
check "tovrel.exe version: status 0 and the module's version" $? "status $status: $out"

jwt=$(tovrel jwt --key "$(win "$work/key.json")" --user "$user" --scopes "$scopes" --audience "$endpoint")
status=$?
IFS=. read -r header claims signature <<< "$jwt"
printf '%s.%s' "$header" "$claims" > "$work/signed"
"$python" -c 'import base64,sys; s=sys.argv[1]; sys.stdout.buffer.write(base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)))' \
  "$signature" > "$work/signature" 2>/dev/null
[ "$status" -eq 0 ] &&
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature" "$work/signed" >/dev/null 2>&1
check "tovrel.exe jwt: status 0 and the assertion verifies with openssl" $? "status $status: $jwt"

out=$(tovrel token --key "$(win "$work/key.json")" --user "$user" --scopes "$scopes" --field access_token)
status=$?
[ "$status" -eq 0 ] && [ "$out" = "$token" ]
check "tovrel.exe token --field access_token: status 0 and the token" $? "status $status: $out $(cat "$work/tovrel.err")"

out=$(tovrel token --key "$(win "$work/key.json")" --user "nobody@example.org" --scopes "$scopes")
status=$?
[ "$status" -eq 3 ] && grep -q '"error"' <<< "$out"
check "tovrel.exe token refused by the endpoint: status 3 and its answer" $? "status $status: $out"

out=$(tovrel token --key 'C:\no\such\key.json' --user "$user" --scopes "$scopes")
status=$?
[ "$status" -eq 1 ] && grep -q 'such' "$work/tovrel.err"
check "tovrel.exe token with a missing key file: status 1, the file named" $? "status $status: $(cat "$work/tovrel.err")"

out=$(tovrel token --key "$(win "$work/key.json")" --user "$user" --scopes "$scopes" --endpoint "$endpoint")
status=$?
[ "$status" -eq 2 ] && grep -q 'not supported on Windows' "$work/tovrel.err"
check "tovrel.exe token --endpoint: refused on Windows with status 2" $? "status $status: $(cat "$work/tovrel.err")"

# ---- The trace log -------------------------------------------------------------------------
log_text=$(cat "$logs"/*/* "$logs"/* 2>/dev/null | tr -d '\0')
[ -n "$log_text" ]
check "a trace log is written under the user's log folder" $?
! grep -q -- "$token" <<< "$log_text" && ! grep -q 'BEGIN PRIVATE KEY' <<< "$log_text" &&
  ! grep -qF "$signature" <<< "$log_text"
check "the trace log holds no token, key or assertion" $?

# ---- Unregistration, and registration per user ---------------------------------------------
wine regsvr32 /s /u "$(win "$bin/tovrel.dll")" 2>/dev/null
status=$?
check "regsvr32 /u unregisters" $status "status $status"
! wine reg query "HKCR\\CLSID\\$clsid" >/dev/null 2>&1
check "no class key is left" $?
wine regsvr32 /s /n /i:user "$(win "$bin/tovrel.dll")" 2>/dev/null
check "regsvr32 /n /i:user registers for the user" $?
# Wine's HKEY_CLASSES_ROOT does not show per-user classes: the keys are read from user.reg,
# which Wine writes when its server ends; the caller's persistent server is started again.
wineserver -k
grep -qi "Software\\\\\\\\Classes\\\\\\\\CLSID\\\\\\\\$clsid\\\\\\\\InprocServer32" "$WINEPREFIX/user.reg"
check "the per-user class key is in the user's hive" $?
! wine reg query "HKLM\\Software\\Classes\\CLSID\\$clsid" >/dev/null 2>&1
check "and none in the machine's" $?
wineserver -p
wine regsvr32 /s /u /n /i:user "$(win "$bin/tovrel.dll")" 2>/dev/null

if [ "$failures" -ne 0 ]; then
  echo "--- the endpoint's log:"
  tail -20 "$work/server.log"
  echo "--- its record:"
  tail -5 "$work/record.jsonl" 2>/dev/null
fi
echo "black box: $failures failed"
[ "$failures" -eq 0 ]
