# The package under Wine: sourced by tests/wine/run --package, which has set up the display, the
# prefix (WINEPREFIX), WINE, WINESERVER, WORK, ROOT, say and linux_pid_of.
#
# One prefix, nine runs of msiexec, each checked from outside:
#   1. the shipped package, HOMEKEYTYPE=1, INSTALLDIR=C:\Moved1 TavikFolder=C:\Moved2
#                                                 the programs in the fixed folder, the task,
#                                                 HomeKeyType = 1
#   1b. a rebuild of the same version (another ProductCode and PackageCode)
#                                                 replaces it: one product, one task
#   2. a higher version, HOMEKEYTYPE=2, ADDLOCAL=Programs,Recorder
#                                                 an upgrade: one product, TavikRecord, value 2
#   3. the shipped package again                  a downgrade: refused, nothing changed
#   4. a still higher version, no HOMEKEYTYPE     the upgrade keeps the value 2
#   5. uninstall while TavikCtrl runs             TavikCtrl ended; the files, the registry and the
#                                                 tasks folder as they were before step 1
#   6. an earlier kind of package whose folder is a public property, INSTALLDIR=C:\Moved1
#                                                 installed there
#   7. the upgrade (step 4's version)             the programs in the fixed folder, one product
#                                                 (Wine leaves the old files in C:\Moved1: it
#                                                 does so at a plain uninstall of that package)
#   8. a higher version whose /register fails     reported as failed
# and an uninstall by product code of whatever step 8 left, with the components Wine keeps of it. The test packages of steps 1b, 6 and
# 8 are made here from the built ones with msibuild; the shipped build has no hook for them.
# Wine cannot roll back: after step 8 it restores none of the files that the removal of the old
# product deleted, so the run checks only that the failure is reported (Windows rolls back both
# products; tests/dist/check_msi.py checks the tables that ask it to).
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

# The task files of that name (one is the rule).
task_count() {
  find "$WINEPREFIX/drive_c/windows/system32/tasks" "$WINEPREFIX/drive_c/windows/syswow64/tasks" \
    -maxdepth 1 -name "$TASK_NAME" 2> /dev/null | wc -l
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

# Deletes what Wine keeps of our components (their keys under Installer\UserData), which a failed
# installation leaves behind, since Wine cannot roll back: the next run starts without them.
forget_components() {
  local file=$PACKAGE_WORK/forget-components.reg guid
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    for guid in $(msiinfo export "$PACKAGE" Component | tr -d '\r{}' | awk -F'\t' 'NR > 3 { print $2 }'); do
      printf '[-HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components\\%s]\r\n' \
        "$(awk -v g="$guid" '
          function rev(s,   r, i) { r = ""; for (i = length(s); i > 0; i--) r = r substr(s, i, 1); return r }
          function swap(s,   r, i) { r = ""; for (i = 1; i < length(s); i += 2) r = r substr(s, i + 1, 1) substr(s, i, 1); return r }
          BEGIN { split(g, p, "-"); print rev(p[1]) rev(p[2]) rev(p[3]) swap(p[4]) swap(p[5]) }')"
    done
  } > "$file"
  timeout 60 "$WINE" regedit /S "$(windows_path "$file")" > /dev/null 2>&1
  timeout 60 "$WINESERVER" -w
}

new_guid() { tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid; }

# variant FROM TO QUERY...: a copy of the package FROM with a new ProductCode and PackageCode (a
# rebuild, to Windows Installer) and the msibuild queries applied. Its signature no longer
# matches; Wine does not check it.
variant() {
  local from=$1 to=$2; shift 2
  local args=() query
  for query in "$@"; do args+=(-q "$query"); done
  cp -f "$from" "$to" &&
    msibuild "$to" -q "UPDATE \`Property\` SET \`Value\` = '{$(new_guid)}' WHERE \`Property\` = 'ProductCode'" \
      "${args[@]}" -s "Tavik tablet buttons agent" "Vantor" "Intel;1033" "{$(new_guid)}"
}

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
  forget_components
  snapshot "$PACKAGE_WORK/before.txt"

  # 1. A first install.
  local status
  # A folder on the command line, under the old public name or the private one, changes nothing.
  local moved1=$WINEPREFIX/drive_c/Moved1 moved2=$WINEPREFIX/drive_c/Moved2
  rm -rf "$moved1" "$moved2"
  status=$(msiexec_run /i "$shipped" /qn HOMEKEYTYPE=1 'INSTALLDIR=C:\Moved1' 'TavikFolder=C:\Moved2' /l*v "$(log 1-install)")
  pcheck "install $version with HOMEKEYTYPE=1 INSTALLDIR=C:\\Moved1 TavikFolder=C:\\Moved2: exit code 0" \
    "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  local missing="" name
  for name in TavikCtrl.exe TavikLogon.exe TavikSetup.exe; do [ -f "$INSTALL_DIR/$name" ] || missing="$missing $name"; done
  pcheck "install: the programs in C:\\$PROGRAM_FILES\\Vantor\\Tavik" "$([ -z "$missing" ] && echo 0 || echo 1)" "missing:$missing"
  pcheck "install: nothing in C:\\Moved1 or C:\\Moved2" "$(is test ! -e "$moved1" -a ! -e "$moved2")"
  pcheck "install: TavikRecord not installed by default" "$(is test ! -e "$INSTALL_DIR/TavikRecord.exe")"
  local value
  value=$(home_key_type)
  pcheck "install: HomeKeyType = 1" "$([ "$value" = "REG_DWORD 0x1" ] && echo 0 || echo 1)" "$value"
  pcheck "install: the task \"$TASK_NAME\" is registered" "$(is task_exists)"

  # 1b. The same version rebuilt replaces the installed one instead of installing beside it.
  local rebuilt=$PACKAGE_WORK/tavik-$version-rebuilt.msi products rebuilt_code
  variant "$PACKAGE" "$rebuilt" > "$PACKAGE_WORK/msibuild.log" 2>&1 ||
    { say "FAIL  the rebuilt package could not be made (log: $PACKAGE_WORK/msibuild.log)"; return 1; }
  rebuilt_code=$(msiinfo export "$rebuilt" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')
  status=$(msiexec_run /i "$(windows_path "$rebuilt")" /qn /l*v "$(log 1b-rebuilt)")
  pcheck "same version rebuilt: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  products=$(installed_product_codes | tr '\n' ' ')
  pcheck "same version rebuilt: one product, the rebuilt one" "$([ "$products" = "$rebuilt_code " ] && echo 0 || echo 1)" \
    "products: $products; rebuilt: $rebuilt_code"
  local tasks
  tasks=$(task_count)
  pcheck "same version rebuilt: one task \"$TASK_NAME\", TavikCtrl in place" \
    "$([ "$tasks" = 1 ] && [ -f "$INSTALL_DIR/TavikCtrl.exe" ] && echo 0 || echo 1)" "$tasks tasks"

  # 2. An upgrade that sets another value and adds the recorder.
  status=$(msiexec_run /i "$win_package2" /qn HOMEKEYTYPE=2 ADDLOCAL=Programs,Recorder /l*v "$(log 2-upgrade)")
  pcheck "upgrade to $v2 with HOMEKEYTYPE=2 ADDLOCAL=Programs,Recorder: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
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

  say "install, rebuild, upgrade, downgrade, upgrade and uninstall took $((SECONDS - started)) s"
  local more=$SECONDS

  # 6. A package of the earlier kind, whose folder was the public property INSTALLDIR (and whose
  # /register accepted any folder: it registers no task here), installed elsewhere.
  local public=$PACKAGE_WORK/tavik-$version-public-folder.msi
  variant "$PACKAGE" "$public" \
    "DELETE FROM \`Directory\` WHERE \`Directory\` = 'TavikFolder'" \
    "INSERT INTO \`Directory\` (\`Directory\`, \`Directory_Parent\`, \`DefaultDir\`) VALUES ('INSTALLDIR', 'VantorFolder', 'Tavik')" \
    "UPDATE \`Component\` SET \`Directory_\` = 'INSTALLDIR' WHERE \`Directory_\` = 'TavikFolder'" \
    "DELETE FROM \`InstallExecuteSequence\` WHERE \`Action\` = 'RegisterTask' OR \`Action\` = 'RollbackRegisterTask'" \
    >> "$PACKAGE_WORK/msibuild.log" 2>&1 ||
    { say "FAIL  the package with a public folder could not be made (log: $PACKAGE_WORK/msibuild.log)"; return 1; }
  status=$(msiexec_run /i "$(windows_path "$public")" /qn 'INSTALLDIR=C:\Moved1' /l*v "$(log 6-public-folder)")
  pcheck "a package with a public folder, INSTALLDIR=C:\\Moved1: exit code 0, TavikCtrl in C:\\Moved1" \
    "$([ "$status" = 0 ] && [ -f "$moved1/TavikCtrl.exe" ] && echo 0 || echo 1)" "exit code $status"

  # 7. The upgrade moves the programs to the fixed folder.
  status=$(msiexec_run /i "$win_package3" /qn /l*v "$(log 7-upgrade-moved)")
  pcheck "upgrade of the moved installation to $v3: exit code 0" "$([ "$status" = 0 ] && echo 0 || echo 1)" "exit code $status"
  missing=""
  for name in TavikCtrl.exe TavikLogon.exe TavikSetup.exe; do [ -f "$INSTALL_DIR/$name" ] || missing="$missing $name"; done
  products=$(installed_products)
  pcheck "upgrade: the programs in C:\\$PROGRAM_FILES\\Vantor\\Tavik, one product" \
    "$([ -z "$missing" ] && [ "$products" = 1 ] && echo 0 || echo 1)" "missing:$missing; $products products"
  # Wine resolves the old product's folder again from its Directory table when it removes it, so
  # it deletes nothing in C:\Moved1 (as at a plain uninstall of that package); Windows removes
  # the files from where it installed them.
  say "      Wine left $(find "$moved1" -type f 2> /dev/null | wc -l) files of the old product in C:\\Moved1"

  # 8. An upgrade that fails in its script: its /register names a path that TavikSetup refuses
  # (exit code 2), and RegisterTask checks the exit code. Windows reports 1603; Wine 1603 or 1627
  # (67 or 91 modulo 256).
  local v4=$major_minor.$((build + 3)) failing
  failing=$PACKAGE_WORK/tavik-$v4-failing.msi
  if ! bash "$ROOT/installer/build-msi" --version "$v4" --output "$failing.built" >> "$PACKAGE_WORK/build-msi.log" 2>&1 ||
     ! variant "$failing.built" "$failing" \
         "UPDATE \`CustomAction\` SET \`Target\` = '/register \"TavikCtrl.exe\"' WHERE \`Action\` = 'RegisterTask'" \
         >> "$PACKAGE_WORK/msibuild.log" 2>&1; then
    say "FAIL  the failing package could not be made (logs: $PACKAGE_WORK/build-msi.log, msibuild.log)"; return 1
  fi
  status=$(msiexec_run /i "$(windows_path "$failing")" /qn /l*v "$(log 8-failing-upgrade)")
  pcheck "an upgrade to $v4 whose /register fails: reported as failed (exit code 1603 or 1627)" \
    "$([ "$status" = 67 ] || [ "$status" = 91 ] && echo 0 || echo 1)" "exit code $status (modulo 256)"
  say "      after the failed upgrade Wine lists $(installed_products) products; TavikCtrl.exe $( \
    [ -f "$INSTALL_DIR/TavikCtrl.exe" ] && echo is || echo is not) in the fixed folder"
  # Whatever the failure left: the next run starts from an empty prefix again.
  for product in $(installed_product_codes); do
    msiexec_run /x "$product" /qn > /dev/null
  done
  rm -rf "$(dirname "$INSTALL_DIR")" "$moved1" "$moved2"
  local folder
  for folder in system32 syswow64; do rm -f "$WINEPREFIX/drive_c/windows/$folder/tasks/$TASK_NAME"; done
  forget_components
  say "the moved installation, its upgrade and the failed upgrade took $((SECONDS - more)) s"
  say "$package_passed passed, $package_failed failed"
  [ "$package_failed" = 0 ]
}
