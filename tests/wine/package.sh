# The package under Wine: sourced by tests/wine/run --package, which has set up the display, the
# prefix (WINEPREFIX), WINE, WINESERVER, WORK, ROOT, say and linux_pid_of.
#
# One prefix, five runs of msiexec, each checked from outside:
#   1. the shipped package, HOMEKEYTYPE=1         the programs, the task, HomeKeyType = 1
#   2. a higher version, HOMEKEYTYPE=2, ADDLOCAL=Programs,Recorder
#                                                 an upgrade: one product, TavikRecord, value 2
#   3. the shipped package again                  a downgrade: refused, nothing changed
#   4. a still higher version, no HOMEKEYTYPE     the upgrade keeps the value 2
#   5. uninstall while TavikCtrl runs             TavikCtrl ended; the files, the registry and the
#                                                 tasks folder as they were before step 1
# Wine hands msiexec's exit code to Linux modulo 256 (1603, the failed installation, reads 67),
# and its Task Scheduler keeps no triggers, principal or run level: here a task can only be
# seen to exist and to be gone. Windows installs a feature's parent with it, so ADDLOCAL=Recorder
# alone brings Programs; Wine does not, so step 2 names both. Wine does not carry the installed
# features over to an upgrade either (MigrateFeatureStates), so step 4 does not look at the
# recorder; tests/dist/check_msi.py checks the Upgrade row that asks Windows to.

PACKAGE=${TAVIK_WINE_PACKAGE:-$ROOT/dist/tavik.msi}
PACKAGE_WORK=$WORK/package$LOG_SUFFIX
case "$arch" in
  wow64) PROGRAM_FILES="Program Files (x86)" ;;
  win32) PROGRAM_FILES="Program Files" ;;
  *) PROGRAM_FILES="" ;;
esac
INSTALL_DIR=$WINEPREFIX/drive_c/$PROGRAM_FILES/Vantor/Tavik
TASK_NAME="Tavik Agent"

package_passed=0
package_failed=0
pcheck() {
  local name=$1 ok=$2 detail=${3:-}
  if [ "$ok" = 0 ]; then
    say "PASS  $name"; package_passed=$((package_passed + 1))
  else
    say "FAIL  $name${detail:+: $detail}"; package_failed=$((package_failed + 1))
  fi
}
is() { "$@" > /dev/null 2>&1 && echo 0 || echo 1; }

# msiexec ARGS...: runs it to its end and prints its exit code modulo 256.
msiexec_run() {
  local status=0
  timeout --kill-after=10 300 "$WINE" msiexec "$@" < /dev/null >> "$PACKAGE_WORK/msiexec.log" 2>&1 || status=$?
  timeout 60 "$WINESERVER" -w
  echo $((status % 256))
}

# The HomeKeyType value in the 32-bit view of HKLM, "0x1" and so on, or "none".
home_key_type() {
  local out
  out=$(timeout 60 "$WINE" reg query 'HKLM\Software\Vantor\Tavik' /v HomeKeyType /reg:32 2> /dev/null | tr -d '\r' |
        awk '$1 == "HomeKeyType" { print $2 " " $3 }')
  echo "${out:-none}"
}

task_exists() {
  local folder
  for folder in system32 syswow64; do
    [ -f "$WINEPREFIX/drive_c/windows/$folder/tasks/$TASK_NAME" ] && return 0
  done
  return 1
}

# The product codes that Windows Installer lists under our UpgradeCode, one a line. The registry
# holds them packed: each of the first three groups reversed, then each byte's two digits swapped.
installed_product_codes() {
  timeout 60 "$WINE" reg query \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes\9067310A1B7F37344A033C514FFE51EA' \
    2> /dev/null | tr -d '\r' | awk '
      function rev(s,   r, i) { r = ""; for (i = length(s); i > 0; i--) r = r substr(s, i, 1); return r }
      function swap(s,   r, i) { r = ""; for (i = 1; i < length(s); i += 2) r = r substr(s, i + 1, 1) substr(s, i, 1); return r }
      NF >= 2 && length($1) == 32 && $1 ~ /^[0-9A-F]+$/ {
        p = $1
        printf "{%s-%s-%s-%s-%s}\n", rev(substr(p, 1, 8)), rev(substr(p, 9, 4)), rev(substr(p, 13, 4)),
               swap(substr(p, 17, 4)), swap(substr(p, 21, 12))
      }'
}
installed_products() { installed_product_codes | grep -c . ; }

# The state of the prefix that the package may touch: every file and folder of drive_c with its
# size, and every registry key and value (timestamps and Wine's own bookkeeping left out).
snapshot() {
  local out=$1
  timeout 60 "$WINESERVER" -w
  {
    (cd "$WINEPREFIX/drive_c" && find . \( -path './windows/temp' -o -path './users/*/Temp' -o \
       -path './users/*/AppData/Local/Temp' -o -path './windows/Installer' \) -prune -o -printf '%p %s\n' | sort)
    local hive
    for hive in system.reg user.reg; do
      awk -v hive="$hive" '
        /^\[/ { key = $0; sub(/\] [0-9]+$/, "]", key); print hive " " key; next }
        /^#/ || /^$/ || /^WINE REGISTRY/ || /^;;/ { next }
        { print hive " " key " " $0 }
      ' "$WINEPREFIX/$hive"
    done | grep -v -E '\\\\(Wine|RunMRU|ShellNoRoam|Explorer\\\\(FileExts|ComDlg32)|Session Manager\\\\Environment|Windows Error Reporting)' |
      grep -v -E '"(CurrentTimeStamp|LastUpdate|InstallTime|DriverDateData)"|^system\.reg \[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Perflib|DynData|\[Hardware\\\\' | sort
  } > "$out"
}

run_package_checks() {
  [ -n "$PROGRAM_FILES" ] || { say "FAIL  the package run needs --arch wow64 or win32"; return 1; }
  [ -f "$PACKAGE" ] || { say "FAIL  $PACKAGE is missing: run make msi first"; return 1; }
  rm -rf "$PACKAGE_WORK"; mkdir -p "$PACKAGE_WORK"
  local started=$SECONDS

  # The shipped package is version A.B.C; the upgrades are A.B.C+1 and A.B.C+2.
  local version major_minor build v2 v3
  version=$(msiinfo export "$PACKAGE" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
  major_minor=${version%.*}; build=${version##*.}
  v2=$major_minor.$((build + 1)); v3=$major_minor.$((build + 2))
  local package2=$PACKAGE_WORK/tavik-$v2.msi package3=$PACKAGE_WORK/tavik-$v3.msi
  if ! bash "$ROOT/installer/build-msi" --version "$v2" --output "$package2" > "$PACKAGE_WORK/build-msi.log" 2>&1 ||
     ! bash "$ROOT/installer/build-msi" --version "$v3" --output "$package3" >> "$PACKAGE_WORK/build-msi.log" 2>&1; then
    say "FAIL  the upgrade packages could not be built (log: $PACKAGE_WORK/build-msi.log)"; return 1
  fi
  local shipped win_package2 win_package3 log
  shipped=$(windows_path "$PACKAGE"); win_package2=$(windows_path "$package2"); win_package3=$(windows_path "$package3")
  log() { windows_path "$PACKAGE_WORK/msiexec-$1.log"; }

  # Nothing of ours may be there before the first install: whatever a run that stopped half-way
  # left is uninstalled by its product code.
  local product
  for product in $(installed_product_codes); do
    msiexec_run /x "$product" /qn > /dev/null
  done
  snapshot "$PACKAGE_WORK/before.txt"

  # 1. A first install.
  local status
  status=$(msiexec_run /i "$shipped" /qn HOMEKEYTYPE=1 /l*v "$(log 1-install)")
  pcheck "install $version with HOMEKEYTYPE=1: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  local missing="" name
  for name in TavikCtrl.exe TavikLogon.exe TavikSetup.exe; do [ -f "$INSTALL_DIR/$name" ] || missing="$missing $name"; done
  pcheck "install: the programs in C:\\$PROGRAM_FILES\\Vantor\\Tavik" "$([ -z "$missing" ] && echo 0 || echo 1)" "missing:$missing"
  pcheck "install: TavikRecord not installed by default" "$(is test ! -e "$INSTALL_DIR/TavikRecord.exe")"
  local value
  value=$(home_key_type)
  pcheck "install: HomeKeyType = 1" "$([ "$value" = "REG_DWORD 0x1" ] && echo 0 || echo 1)" "$value"
  pcheck "install: the task \"$TASK_NAME\" is registered" "$(is task_exists)"

  # 2. An upgrade that sets another value and adds the recorder.
  status=$(msiexec_run /i "$win_package2" /qn HOMEKEYTYPE=2 ADDLOCAL=Programs,Recorder /l*v "$(log 2-upgrade)")
  pcheck "upgrade to $v2 with HOMEKEYTYPE=2 ADDLOCAL=Programs,Recorder: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  local products
  products=$(installed_products)
  pcheck "upgrade: one product installed, the old one removed" "$([ "$products" = 1 ] && echo 0 || echo 1)" "$products products"
  pcheck "upgrade: TavikRecord installed" "$(is test -f "$INSTALL_DIR/TavikRecord.exe")"
  value=$(home_key_type)
  pcheck "upgrade: HomeKeyType = 2" "$([ "$value" = "REG_DWORD 0x2" ] && echo 0 || echo 1)" "$value"
  pcheck "upgrade: the task \"$TASK_NAME\" is registered" "$(is task_exists)"

  # 3. A downgrade: LaunchConditions refuses it (1603).
  status=$(msiexec_run /i "$shipped" /qn /l*v "$(log 3-downgrade)")
  pcheck "downgrade to $version refused: exit code 1603 (modulo 256: 67)" "$([ "$status" = 67 ] && echo 0 || echo 1)" "exit code $status"
  products=$(installed_products)
  value=$(home_key_type)
  pcheck "downgrade: $v2 still installed, HomeKeyType still 2" \
    "$([ "$products" = 1 ] && [ "$value" = "REG_DWORD 0x2" ] && [ -f "$INSTALL_DIR/TavikRecord.exe" ] && echo 0 || echo 1)" \
    "$products products, HomeKeyType $value"

  # 4. An upgrade without HOMEKEYTYPE keeps the value that is there.
  status=$(msiexec_run /i "$win_package3" /qn /l*v "$(log 4-upgrade)")
  pcheck "upgrade to $v3 without HOMEKEYTYPE: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  value=$(home_key_type)
  pcheck "upgrade: HomeKeyType kept (2)" "$([ "$value" = "REG_DWORD 0x2" ] && echo 0 || echo 1)" "$value"

  # 5. Uninstall while the agent runs.
  (cd "$PACKAGE_WORK" && exec "$WINE" "$INSTALL_DIR/TavikCtrl.exe" < /dev/null >> "$PACKAGE_WORK/agent.log" 2>&1) &
  local agent="" i
  for ((i = 0; i < 200; i++)); do
    agent=$(linux_pid_of 'TavikCtrl\.exe') && break
    sleep 0.1
  done
  pcheck "uninstall: TavikCtrl runs before" "$([ -n "$agent" ] && echo 0 || echo 1)"
  sleep 2   # its window is up
  status=$(msiexec_run /x "$win_package3" /qn /l*v "$(log 5-uninstall)")
  pcheck "uninstall: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  local still=""
  [ -n "$agent" ] && kill -0 "$agent" 2> /dev/null && still=yes
  pcheck "uninstall: TavikCtrl ended" "$([ -z "$still" ] && echo 0 || echo 1)"
  pcheck "uninstall: the task \"$TASK_NAME\" is gone" "$(is test "$(task_exists && echo yes)" != yes)"
  [ -z "$still" ] || kill "$agent" 2> /dev/null
  pcheck "uninstall: C:\\$PROGRAM_FILES\\Vantor is gone" "$(is test ! -e "$(dirname "$INSTALL_DIR")")"
  snapshot "$PACKAGE_WORK/after.txt"
  local difference
  # Left out: the empty keys in which Windows Installer keeps its products (made at its first
  # install, as on Windows), and the start type that Wine's Task Scheduler service gives itself
  # when it is first used (automatic, as on Windows).
  difference=$(diff "$PACKAGE_WORK/before.txt" "$PACKAGE_WORK/after.txt" | grep '^[<>]' |
               grep -v -E '^> system\.reg \[Software\\\\(Classes\\\\Installer\\\\(Features|Products|UpgradeCodes)|Microsoft\\\\Windows\\\\CurrentVersion\\\\Installer\\\\(UpgradeCodes|UserData\\\\S-1-5-18\\\\(Components|Products)))\]$' |
               grep -v -E '^[<>] system\.reg \[System\\\\CurrentControlSet\\\\Services\\\\Schedule\] "Start"=' | head -n 20)
  pcheck "uninstall: the prefix's files and registry as before the first install" \
    "$([ -z "$difference" ] && echo 0 || echo 1)" "$(printf '\n%s' "$difference")"

  say "install, upgrade, downgrade, upgrade and uninstall took $((SECONDS - started)) s"
  say "$package_passed passed, $package_failed failed"
  [ "$package_failed" = 0 ]
}
