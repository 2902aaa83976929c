#!/usr/bin/env python3
"""Checks the tables of the finished package dist/tavik.msi.

wixl misplaces actions positioned with Before/After and cannot write some columns, and Windows
Installer runs such a package without a word; so this reads the finished tables back with
msitools and checks: the custom actions (type, source, target), their places and conditions in
the sequences, RemoveExistingProducts between InstallValidate and InstallInitialize, the
upgrade and downgrade rows, the HomeKeyType component and its condition, the features and their
levels, SecureCustomProperties, the per-machine 32-bit install folder, the version, and the
package's signature.

    python3 tests/dist/check_msi.py [PACKAGE]

Prints one line per check and ends with "N passed, M failed"; the exit code is 1 when anything
failed.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Custom action types (msidbCustomActionType...).
TYPE_EXE_FROM_FILE = 18
TYPE_SET_PROPERTY = 51
BASE_TYPE_MASK = 0x3F
CONTINUE = 0x40           # the return code is ignored
IN_SCRIPT = 0x400         # deferred
NO_IMPERSONATE = 0x800
ROLLBACK = 0x100
COMMIT = 0x200

DEFERRED_SYSTEM = IN_SCRIPT | NO_IMPERSONATE

HOME_KEY_CONDITION = 'HOMEKEYTYPE="1" OR HOMEKEYTYPE="2"'

# name: (base type, flags that must be set, flags that must be clear, source, target)
CUSTOM_ACTIONS = {
    'StopAgents': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM | CONTINUE, ROLLBACK | COMMIT,
                   'TavikSetup.exe', '/stop'),
    'UnregisterTask': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM | CONTINUE, ROLLBACK | COMMIT,
                       'TavikSetup.exe', '/unregister'),
    'RegisterTask': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM, CONTINUE | ROLLBACK | COMMIT,
                     'TavikSetup.exe', '/register "[#TavikCtrl.exe]"'),
    'StartAgent': (TYPE_EXE_FROM_FILE, CONTINUE, IN_SCRIPT | ROLLBACK | COMMIT,
                   'TavikSetup.exe', '/start'),
    'SetHomeKeyType1': (TYPE_SET_PROPERTY, 0, IN_SCRIPT, 'HOMEKEYTYPE', '1'),
    'SetHomeKeyType2': (TYPE_SET_PROPERTY, 0, IN_SCRIPT, 'HOMEKEYTYPE', '2'),
}

# name: (condition, after, before) in InstallExecuteSequence: the action must come after every
# action of `after` and before every action of `before`.
EXECUTE_PLACES = {
    'SetHomeKeyType1': ('NOT HOMEKEYTYPE AND SAVEDHOMEKEYTYPE="#1"', ['AppSearch'], ['CostFinalize']),
    'SetHomeKeyType2': ('NOT HOMEKEYTYPE AND SAVEDHOMEKEYTYPE="#2"', ['AppSearch'], ['CostFinalize']),
    'RemoveExistingProducts': ('', ['InstallValidate'], ['InstallInitialize']),
    'StopAgents': ('REMOVE~="ALL"', ['InstallInitialize'], ['RemoveFiles', 'UnregisterTask']),
    'UnregisterTask': ('REMOVE~="ALL"', ['InstallInitialize'], ['RemoveFiles']),
    'RegisterTask': ('NOT REMOVE~="ALL"', ['InstallFiles'], ['InstallFinalize']),
    'StartAgent': ('NOT REMOVE~="ALL" AND NOT Installed AND UILevel>2', ['InstallFinalize'], []),
}
UI_PLACES = {name: EXECUTE_PLACES[name] for name in ('SetHomeKeyType1', 'SetHomeKeyType2')}

FILES = {  # file key: (file name, component, feature)
    'TavikCtrl.exe': ('TavikCtrl.exe', 'TavikCtrl', 'Programs'),
    'TavikLogon.exe': ('TavikLogon.exe', 'TavikLogon', 'Programs'),
    'TavikSetup.exe': ('TavikSetup.exe', 'TavikSetup', 'Programs'),
    'TavikRecord.exe': ('TavikRecord.exe', 'TavikRecord', 'Recorder'),
}

SECURE_PROPERTIES = {'HOMEKEYTYPE', 'WIX_UPGRADE_DETECTED', 'WIX_DOWNGRADE_DETECTED'}

UPGRADE_MIGRATE_FEATURES = 0x1
UPGRADE_ONLY_DETECT = 0x2
UPGRADE_VERSION_MIN_INCLUSIVE = 0x100
UPGRADE_VERSION_MAX_INCLUSIVE = 0x200


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=''):
        if ok:
            self.passed += 1
            print('PASS  %s' % name)
        else:
            self.failed += 1
            print('FAIL  %s%s' % (name, ': ' + detail if detail else ''))
        return ok


def msiinfo(*args):
    return subprocess.run(['msiinfo'] + list(args), check=True, capture_output=True, text=True).stdout


def table(package, name):
    """The rows of a table as lists of strings; the export's first three lines are headers."""
    lines = msiinfo('export', package, name).replace('\r\n', '\n').split('\n')
    return [line.split('\t') for line in lines[3:] if line]


def keyed(rows):
    return {row[0]: row for row in rows}


def program_version():
    with open(os.path.join(ROOT, 'resources', 'tavik_version.h')) as header:
        match = re.search(r'#define TAVIK_VERSION_TEXT "(\d+\.\d+\.\d+)\.\d+"', header.read())
    return match.group(1) if match else None


def check_places(report, label, sequence, places):
    for name, (condition, after, before) in sorted(places.items()):
        row = sequence.get(name)
        if not report.check('%s: %s scheduled' % (label, name), row is not None):
            continue
        report.check('%s: %s condition' % (label, name), row[1] == condition,
                     'is %r, expected %r' % (row[1], condition))
        number = int(row[2])
        problems = []
        for other in after:
            if other not in sequence or int(sequence[other][2]) >= number:
                problems.append('not after %s' % other)
        for other in before:
            if other not in sequence or int(sequence[other][2]) <= number:
                problems.append('not before %s' % other)
        report.check('%s: %s at %d, %s' % (label, name, number, ', '.join(
            ['after ' + a for a in after] + ['before ' + b for b in before])), not problems, '; '.join(problems))


def main(argv):
    package = argv[1] if len(argv) > 1 else os.path.join(ROOT, 'dist', 'tavik.msi')
    report = Report()
    if not report.check('%s present' % package, os.path.isfile(package)):
        print('%d passed, %d failed' % (report.passed, report.failed))
        return 1

    actions = keyed(table(package, 'CustomAction'))
    for name, (base, required, forbidden, source, target) in sorted(CUSTOM_ACTIONS.items()):
        row = actions.get(name)
        if not report.check('custom action %s defined' % name, row is not None):
            continue
        kind = int(row[1])
        report.check('custom action %s type %d: base %d, flags 0x%x set, 0x%x clear' % (
            name, kind, base, required, forbidden),
            (kind & BASE_TYPE_MASK) == base and (kind & required) == required and not (kind & forbidden))
        report.check('custom action %s runs %s %s' % (name, source, target),
                     row[2] == source and row[3] == target, 'is %s %s' % (row[2], row[3]))

    execute = keyed(table(package, 'InstallExecuteSequence'))
    check_places(report, 'InstallExecuteSequence', execute, EXECUTE_PLACES)
    check_places(report, 'InstallUISequence', keyed(table(package, 'InstallUISequence')), UI_PLACES)
    # Deferred actions run only from the script between InstallInitialize and InstallFinalize.
    first, last = int(execute['InstallInitialize'][2]), int(execute['InstallFinalize'][2])
    for name, row in sorted(actions.items()):
        if int(row[1]) & IN_SCRIPT and name in execute:
            report.check('deferred action %s inside the script' % name,
                         first < int(execute[name][2]) < last)
    for name in sorted(set(actions) - set(execute) - set(UI_PLACES)):
        report.check('custom action %s scheduled' % name, False, 'defined but in no sequence')

    properties = {row[0]: row[1] for row in table(package, 'Property')}
    version = program_version()
    report.check('ProductVersion %s is the programs\' version %s' % (properties.get('ProductVersion'), version),
                 version is not None and properties.get('ProductVersion') == version)
    report.check('per machine (ALLUSERS=1)', properties.get('ALLUSERS') == '1')
    secure = set(properties.get('SecureCustomProperties', '').split(';'))
    report.check('SecureCustomProperties has %s' % ', '.join(sorted(SECURE_PROPERTIES)),
                 SECURE_PROPERTIES <= secure, 'is %s' % properties.get('SecureCustomProperties'))
    report.check('no HOMEKEYTYPE default', 'HOMEKEYTYPE' not in properties)

    upgrade_code = properties.get('UpgradeCode')
    upgrades = table(package, 'Upgrade')
    older = [row for row in upgrades if row[6] == 'WIX_UPGRADE_DETECTED']
    newer = [row for row in upgrades if row[6] == 'WIX_DOWNGRADE_DETECTED']
    report.check('Upgrade: older versions are removed',
                 len(older) == 1 and older[0][0] == upgrade_code and older[0][1] == '' and
                 older[0][2] == version and not int(older[0][4] or 0) & (UPGRADE_ONLY_DETECT | UPGRADE_VERSION_MAX_INCLUSIVE),
                 repr(older))
    report.check('Upgrade: the installed features carried over (MigrateFeatures)',
                 len(older) == 1 and int(older[0][4] or 0) & UPGRADE_MIGRATE_FEATURES and
                 'MigrateFeatureStates' in execute)
    report.check('Upgrade: newer versions are detected only',
                 len(newer) == 1 and newer[0][0] == upgrade_code and newer[0][1] == version and
                 int(newer[0][4] or 0) & UPGRADE_ONLY_DETECT, repr(newer))
    launch = keyed(table(package, 'LaunchCondition'))
    report.check('LaunchCondition refuses a downgrade', 'NOT WIX_DOWNGRADE_DETECTED' in launch)
    report.check('LaunchConditions scheduled', 'LaunchConditions' in execute)

    directories = keyed(table(package, 'Directory'))
    report.check('installed into ProgramFilesFolder\\Vantor\\Tavik',
                 directories.get('INSTALLDIR', [''] * 3)[1:3] == ['VantorFolder', 'Tavik'] and
                 directories.get('VantorFolder', [''] * 3)[1:3] == ['ProgramFilesFolder', 'Vantor'])
    report.check('32-bit package (Template Intel)', 'Template: Intel;' in msiinfo('suminfo', package))

    components = keyed(table(package, 'Component'))
    files = keyed(table(package, 'File'))
    feature_components = {(row[1], row[0]) for row in table(package, 'FeatureComponents')}
    for key, (name, component, feature) in sorted(FILES.items()):
        row = files.get(key)
        report.check('file %s in component %s, feature %s' % (name, component, feature),
                     row is not None and row[1] == component and row[2].split('|')[-1] == name and
                     components.get(component, [''] * 6)[5] == key and
                     (component, feature) in feature_components)

    home = components.get('HomeKeyType')
    report.check('component HomeKeyType condition %s' % HOME_KEY_CONDITION,
                 home is not None and home[4] == HOME_KEY_CONDITION, 'is %r' % (home and home[4]))
    report.check('component HomeKeyType in feature Programs', ('HomeKeyType', 'Programs') in feature_components)
    registry = [row for row in table(package, 'Registry') if row[1:5] ==
                ['2', 'Software\\Vantor\\Tavik\\', 'HomeKeyType', '#[HOMEKEYTYPE]']]
    report.check('HomeKeyType written as REG_DWORD [HOMEKEYTYPE] under HKLM\\Software\\Vantor\\Tavik',
                 len(registry) == 1 and registry[0][5] == 'HomeKeyType' and home is not None and home[5] == registry[0][0])
    locators = [row for row in table(package, 'RegLocator') if row[1:5] ==
                ['2', 'Software\\Vantor\\Tavik', 'HomeKeyType', '2']]
    searches = keyed(table(package, 'AppSearch'))
    report.check('AppSearch reads the installed HomeKeyType into SAVEDHOMEKEYTYPE',
                 len(locators) == 1 and searches.get('SAVEDHOMEKEYTYPE', [None, None])[1] == locators[0][0])

    features = keyed(table(package, 'Feature'))
    install_level = int(properties.get('INSTALLLEVEL', '1'))
    programs, recorder = features.get('Programs'), features.get('Recorder')
    report.check('feature Programs installed by default (level 1, INSTALLLEVEL %d)' % install_level,
                 programs is not None and programs[1] == '' and 0 < int(programs[5]) <= install_level)
    report.check('feature Recorder off by default, under Programs (ADDLOCAL=Recorder)',
                 recorder is not None and recorder[1] == 'Programs' and int(recorder[5]) > install_level)

    folders = [row for row in table(package, 'CreateFolder') if row[0] == 'VantorFolder']
    report.check('the Vantor folder is a folder of TavikCtrl, removed once empty on uninstall',
                 len(folders) == 1 and folders[0][1] == 'TavikCtrl' and
                 'RemoveFolders' in execute and 'CreateFolders' in execute and
                 int(execute['RemoveFiles'][2]) < int(execute['RemoveFolders'][2]) <
                 int(execute['CreateFolders'][2]) < int(execute['InstallFiles'][2]))

    report.check('package signed', 'DigitalSignature' in msiinfo('streams', package))

    print('%d passed, %d failed' % (report.passed, report.failed))
    return 1 if report.failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
