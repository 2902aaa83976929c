#!/usr/bin/env python3
"""Checks the tables of the finished package dist/tavik.msi.

wixl misplaces actions positioned with Before/After and cannot write some columns, and Windows
Installer runs such a package without a word; so this reads the finished tables back with
msitools and checks: the custom actions (type bits, source, target), their places and conditions
in the sequences and which of them run in each kind of installation (first install at each user
interface level, upgrade, repair, uninstall, removal by an upgrade), the rollback action before
each step that changes the machine and the copy of TavikSetup in the Binary table that they run,
the start of the agents as the script's last deferred step, RemoveExistingProducts right after
InstallInitialize, the upgrade and downgrade rows and which versions each one finds, the
HomeKeyType component and its condition, the features and their levels,
SecureCustomProperties, the per-machine 32-bit install folder that no public property can move,
the version, and the package's signature.

    python3 tests/dist/check_msi.py [PACKAGE]

Prints one line per check and ends with "N passed, M failed"; the exit code is 1 when anything
failed.
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Custom action types (msidbCustomActionType...).
TYPE_EXE_FROM_BINARY = 2
TYPE_EXE_FROM_FILE = 18
TYPE_SET_DIRECTORY = 35
TYPE_SET_PROPERTY = 51
BASE_TYPE_MASK = 0x3F
CONTINUE = 0x40           # the return code is ignored
IN_SCRIPT = 0x400         # deferred
NO_IMPERSONATE = 0x800
ROLLBACK = 0x100
COMMIT = 0x200

DEFERRED_SYSTEM = IN_SCRIPT | NO_IMPERSONATE
ROLLBACK_SYSTEM = ROLLBACK | DEFERRED_SYSTEM | CONTINUE

# The Binary table's copy of TavikSetup.exe, which the rollback actions run.
SETUP_BINARY = 'TavikSetupRollback'

HOME_KEY_CONDITION = 'HOMEKEYTYPE="1" OR HOMEKEYTYPE="2"'

# name: (base type, flags that must be set, flags that must be clear, source, target); in a
# target, {folder} is the Directory row of TavikCtrl.exe's component.
CUSTOM_ACTIONS = {
    'StopAgents': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM | CONTINUE, ROLLBACK | COMMIT,
                   'TavikSetup.exe', '/stop'),
    'UnregisterTask': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM | CONTINUE, ROLLBACK | COMMIT,
                       'TavikSetup.exe', '/unregister'),
    'RegisterTask': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM, CONTINUE | ROLLBACK | COMMIT,
                     'TavikSetup.exe', '/register "[#TavikCtrl.exe]"'),
    # A deferred action, not a commit action: with rollback disabled Windows Installer runs no
    # commit action.
    'StartAgent': (TYPE_EXE_FROM_FILE, DEFERRED_SYSTEM | CONTINUE, ROLLBACK | COMMIT,
                    'TavikSetup.exe', '/start'),
    'RollbackStopAgents': (TYPE_EXE_FROM_BINARY, ROLLBACK_SYSTEM, COMMIT, SETUP_BINARY, '/start'),
    # [#TavikCtrl.exe] is empty while its component is being removed: the folder is named.
    'RollbackUnregisterTask': (TYPE_EXE_FROM_BINARY, ROLLBACK_SYSTEM, COMMIT, SETUP_BINARY,
                               '/register "[{folder}]TavikCtrl.exe"'),
    'RollbackRegisterTask': (TYPE_EXE_FROM_BINARY, ROLLBACK_SYSTEM, COMMIT, SETUP_BINARY, '/unregister'),
    'RollbackStartAgent': (TYPE_EXE_FROM_BINARY, ROLLBACK_SYSTEM, COMMIT, SETUP_BINARY, '/stop'),
    'SetHomeKeyType1': (TYPE_SET_PROPERTY, 0, IN_SCRIPT, 'HOMEKEYTYPE', '1'),
    'SetHomeKeyType2': (TYPE_SET_PROPERTY, 0, IN_SCRIPT, 'HOMEKEYTYPE', '2'),
}

# rollback action: the deferred action that it undoes, scheduled right after it.
ROLLBACKS = {
    'RollbackStopAgents': 'StopAgents',
    'RollbackUnregisterTask': 'UnregisterTask',
    'RollbackRegisterTask': 'RegisterTask',
    'RollbackStartAgent': 'StartAgent',
}

# name: (condition, after, before) in InstallExecuteSequence: the action must come after every
# action of `after` and before every action of `before`.
EXECUTE_PLACES = {
    'SetHomeKeyType1': ('NOT HOMEKEYTYPE AND SAVEDHOMEKEYTYPE="#1"', ['AppSearch'], ['CostFinalize']),
    'SetHomeKeyType2': ('NOT HOMEKEYTYPE AND SAVEDHOMEKEYTYPE="#2"', ['AppSearch'], ['CostFinalize']),
    'RemoveExistingProducts': ('', ['InstallValidate', 'InstallInitialize'], ['ProcessComponents']),
    'RollbackStopAgents': ('REMOVE~="ALL"', ['InstallInitialize'], ['StopAgents']),
    'StopAgents': ('REMOVE~="ALL"', ['InstallInitialize'], ['RemoveFiles', 'UnregisterTask']),
    'RollbackUnregisterTask': ('REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE', ['InstallInitialize'],
                               ['UnregisterTask']),
    'UnregisterTask': ('REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE', ['InstallInitialize'], ['RemoveFiles']),
    'RollbackRegisterTask': ('NOT Installed AND NOT WIX_UPGRADE_DETECTED', ['InstallFiles'], ['RegisterTask']),
    'RegisterTask': ('NOT REMOVE~="ALL"', ['InstallFiles'], ['InstallFinalize']),
    'RollbackStartAgent': ('NOT REMOVE~="ALL"', ['RegisterTask', 'PublishProduct'], ['StartAgent']),
    'StartAgent': ('NOT REMOVE~="ALL"', ['RegisterTask', 'PublishProduct', 'WriteRegistryValues'],
                    ['InstallFinalize']),
}
UI_PLACES = {name: EXECUTE_PLACES[name] for name in ('SetHomeKeyType1', 'SetHomeKeyType2')}

# The kinds of installation, by the properties that Windows Installer sets for each (UILevel 2 is
# /qn, 3 /qb, 5 the full interface; Installed is set when the product is installed already).
INSTALLED = '2024/01/01 00:00:00'
PRODUCT = '{00000000-0000-0000-0000-000000000001}'
SITUATIONS = {
    'install /qn': {'UILevel': '2'},
    'install /qb': {'UILevel': '3'},
    'install, full interface': {'UILevel': '5'},
    'upgrade /qn': {'UILevel': '2', 'WIX_UPGRADE_DETECTED': PRODUCT},
    'upgrade, full interface': {'UILevel': '5', 'WIX_UPGRADE_DETECTED': PRODUCT},
    'repair /qn': {'UILevel': '2', 'Installed': INSTALLED, 'REINSTALL': 'ALL'},
    'repair, full interface': {'UILevel': '5', 'Installed': INSTALLED, 'REINSTALL': 'ALL'},
    'uninstall /qn': {'UILevel': '2', 'Installed': INSTALLED, 'REMOVE': 'ALL'},
    'removed by an upgrade': {'UILevel': '2', 'Installed': INSTALLED, 'REMOVE': 'ALL',
                              'UPGRADINGPRODUCTCODE': PRODUCT},
}
INSTALLS = {'install /qn', 'install /qb', 'install, full interface'}
PUTS_IN_PLACE = INSTALLS | {'upgrade /qn', 'upgrade, full interface', 'repair /qn', 'repair, full interface'}
REMOVES = {'uninstall /qn', 'removed by an upgrade'}
# action: the situations in which it runs. The task stays through an upgrade: the removed product
# leaves it and the new one registers it again, so neither deletes it, nor does a rollback of the
# new one (the product that the rollback brings back uses it).
RUNS_IN = {
    'StopAgents': REMOVES,
    'RollbackStopAgents': REMOVES,
    'UnregisterTask': {'uninstall /qn'},
    'RollbackUnregisterTask': {'uninstall /qn'},
    'RegisterTask': PUTS_IN_PLACE,
    'RollbackRegisterTask': INSTALLS,
    'StartAgent': PUTS_IN_PLACE,
    'RollbackStartAgent': PUTS_IN_PLACE,
}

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
    # An export of a table with streams (Binary) writes them into a folder of the current one.
    with tempfile.TemporaryDirectory() as scratch:
        return subprocess.run(['msiinfo'] + list(args), check=True, capture_output=True, text=True,
                              cwd=scratch).stdout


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


class Condition:
    """Evaluates a Windows Installer condition against a set of properties: NOT, AND, OR, XOR,
    parentheses, a property alone (true when set), and the comparisons =, <>, <, >, <=, >= with
    their case-insensitive forms (~=, ...) between properties, "strings" and integers. A
    comparison of two integers compares them as numbers; an unset property is the empty string.
    Anything else raises ValueError."""

    TOKEN = re.compile(r'\s*(?:(?P<string>"[^"]*")|(?P<number>-?\d+)|(?P<op>~?(?:<>|<=|>=|=|<|>))|'
                       r'(?P<paren>[()])|(?P<name>[A-Za-z_][A-Za-z0-9_.]*))')

    def __init__(self, text):
        self.tokens = []
        position = 0
        text = text.rstrip()
        while position < len(text):
            match = self.TOKEN.match(text, position)
            if not match or match.end() == position:
                raise ValueError('cannot read %r at %d' % (text, position))
            kind = match.lastgroup
            value = match.group(kind)
            if kind == 'name' and value.upper() in ('NOT', 'AND', 'OR', 'XOR'):
                kind, value = 'word', value.upper()
            self.tokens.append((kind, value))
            position = match.end()

    def value(self, properties):
        self.properties, self.at = properties, 0
        if not self.tokens:
            return True
        result = self.disjunction()
        if self.at != len(self.tokens):
            raise ValueError('unexpected %r' % (self.tokens[self.at],))
        return result

    def peek(self, kind, value=None):
        if self.at < len(self.tokens) and self.tokens[self.at][0] == kind and \
                (value is None or self.tokens[self.at][1] == value):
            self.at += 1
            return self.tokens[self.at - 1][1]
        return None

    def disjunction(self):
        result = self.conjunction()
        while True:
            if self.peek('word', 'OR'):
                right = self.conjunction()
                result = result or right
            elif self.peek('word', 'XOR'):
                right = self.conjunction()
                result = result != right
            else:
                return result

    def conjunction(self):
        result = self.negation()
        while self.peek('word', 'AND'):
            right = self.negation()
            result = result and right
        return result

    def negation(self):
        if self.peek('word', 'NOT'):
            return not self.negation()
        if self.peek('paren', '('):
            result = self.disjunction()
            if not self.peek('paren', ')'):
                raise ValueError('missing )')
            return result
        left = self.operand()
        operator = self.peek('op')
        if operator is None:
            return left != ''
        right = self.operand()
        if operator.startswith('~'):
            operator, left, right = operator[1:], left.lower(), right.lower()
        if re.fullmatch(r'-?\d+', left) and re.fullmatch(r'-?\d+', right):
            left, right = int(left), int(right)
        return {'=': left == right, '<>': left != right, '<': left < right, '>': left > right,
                '<=': left <= right, '>=': left >= right}[operator]

    def operand(self):
        for kind in ('string', 'number', 'name'):
            value = self.peek(kind)
            if value is not None:
                return value[1:-1] if kind == 'string' else value if kind == 'number' else \
                    self.properties.get(value, '')
        raise ValueError('expected a value at %d' % self.at)


def parse_version(text):
    return tuple(int(part) for part in text.split('.')) if text else None


def upgrade_row_finds(row, version):
    """Whether the Upgrade row finds an installed product of `version` (its first three fields)."""
    low, high, attributes = parse_version(row[1]), parse_version(row[2]), int(row[4] or 0)
    if low is not None and (version < low or (version == low and not attributes & UPGRADE_VERSION_MIN_INCLUSIVE)):
        return False
    if high is not None and (version > high or (version == high and not attributes & UPGRADE_VERSION_MAX_INCLUSIVE)):
        return False
    return True


def is_public(name):
    """A public property is one without lower-case letters: the command line can set it."""
    return name == name.upper()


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
    # msiinfo runs in a scratch folder (see msiinfo()), so the package is named by its full path.
    package = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(ROOT, 'dist', 'tavik.msi'))
    report = Report()
    if not report.check('%s present' % package, os.path.isfile(package)):
        print('%d passed, %d failed' % (report.passed, report.failed))
        return 1

    components = keyed(table(package, 'Component'))
    files = keyed(table(package, 'File'))
    directories = keyed(table(package, 'Directory'))
    # The install folder: that of TavikCtrl.exe's component.
    folder = components.get('TavikCtrl', [''] * 3)[2]

    actions = keyed(table(package, 'CustomAction'))
    for name, (base, required, forbidden, source, target) in sorted(CUSTOM_ACTIONS.items()):
        row = actions.get(name)
        if not report.check('custom action %s defined' % name, row is not None):
            continue
        kind = int(row[1])
        report.check('custom action %s type %d: base %d, flags 0x%x set, 0x%x clear' % (
            name, kind, base, required, forbidden),
            (kind & BASE_TYPE_MASK) == base and (kind & required) == required and not (kind & forbidden))
        target = target.format(folder=folder)
        report.check('custom action %s runs %s %s' % (name, source, target),
                     row[2] == source and row[3] == target, 'is %s %s' % (row[2], row[3]))

    # The rollback actions run the package's own copy of TavikSetup.exe: while a rollback runs,
    # the installed one may be gone or half restored.
    binaries = keyed(table(package, 'Binary'))
    stream = b''
    if SETUP_BINARY in binaries:
        stream = subprocess.run(['msiinfo', 'extract', package, 'Binary.' + SETUP_BINARY],
                                capture_output=True).stdout
    setup_size = files.get('TavikSetup.exe', [''] * 4)[3]
    report.check('Binary %s is the installed TavikSetup.exe (a program of %s bytes)' % (SETUP_BINARY, setup_size),
                 stream[:2] == b'MZ' and str(len(stream)) == setup_size,
                 '%d bytes' % len(stream) if SETUP_BINARY in binaries else 'no Binary row')

    execute = keyed(table(package, 'InstallExecuteSequence'))
    check_places(report, 'InstallExecuteSequence', execute, EXECUTE_PLACES)
    check_places(report, 'InstallUISequence', keyed(table(package, 'InstallUISequence')), UI_PLACES)
    number = {name: int(row[2]) for name, row in execute.items()}
    in_order = sorted(execute, key=lambda name: number[name])

    def next_to(name, offset):
        """The action `offset` places after `name` in InstallExecuteSequence, or None."""
        if name not in number or not 0 <= in_order.index(name) + offset < len(in_order):
            return None
        return in_order[in_order.index(name) + offset]

    # Deferred actions run only from the script between InstallInitialize and InstallFinalize.
    first, last = number['InstallInitialize'], number['InstallFinalize']
    for name, row in sorted(actions.items()):
        if int(row[1]) & IN_SCRIPT and name in execute:
            report.check('deferred action %s inside the script' % name,
                         first < number[name] < last)
    for name in sorted(set(actions) - set(execute) - set(UI_PLACES)):
        report.check('custom action %s scheduled' % name, False, 'defined but in no sequence')

    # The old product's removal is the script's first step: a failure later rolls it back.
    report.check('RemoveExistingProducts right after InstallInitialize',
                 next_to('InstallInitialize', 1) == 'RemoveExistingProducts',
                 'InstallInitialize is followed by %s' % next_to('InstallInitialize', 1))
    # Each rollback action is written to the rollback script right before the action it undoes,
    # with the same condition (RollbackRegisterTask's narrower one is checked with the places).
    for rollback, action in sorted(ROLLBACKS.items()):
        report.check('%s right before %s' % (rollback, action), next_to(rollback, 1) == action,
                     '%s is followed by %s' % (rollback, next_to(rollback, 1)))
    # The agents start from files that nothing later in the script can roll back.
    report.check('StartAgent the script\'s last step, right before InstallFinalize',
                 next_to('StartAgent', 1) == 'InstallFinalize',
                 'StartAgent is followed by %s' % next_to('StartAgent', 1))

    # Which of TavikSetup's steps run in each kind of installation.
    for name, expected in sorted(RUNS_IN.items()):
        if name not in execute:
            report.check('%s scheduled for its situations' % name, False, 'not scheduled')
            continue
        try:
            condition = Condition(execute[name][1])
            runs = {situation for situation, properties in SITUATIONS.items() if condition.value(properties)}
        except ValueError as error:
            report.check('%s condition readable' % name, False, str(error))
            continue
        report.check('%s runs in: %s' % (name, ', '.join(sorted(expected))), runs == expected,
                     'runs in: %s' % ', '.join(sorted(runs)))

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
    report.check('Upgrade: older versions and rebuilds of this one are removed (maximum %s included)' % version,
                 len(older) == 1 and older[0][0] == upgrade_code and older[0][1] == '' and
                 older[0][2] == version and int(older[0][4] or 0) & UPGRADE_VERSION_MAX_INCLUSIVE and
                 not int(older[0][4] or 0) & UPGRADE_ONLY_DETECT,
                 repr(older))
    # Installed version: the Upgrade rows that must find it. The same version (a rebuild with
    # another ProductCode) is replaced, never installed beside; a newer one refuses this package.
    if version is not None:
        ours = parse_version(version)
        for label, installed, expected in (
                ('an older version 0.0.0', (0, 0, 0), ['WIX_UPGRADE_DETECTED']),
                ('the same version %s' % version, ours, ['WIX_UPGRADE_DETECTED']),
                ('a newer version %d.%d.%d' % (ours[0], ours[1], ours[2] + 1), ours[:2] + (ours[2] + 1,),
                 ['WIX_DOWNGRADE_DETECTED'])):
            found = sorted(row[6] for row in upgrades if row[0] == upgrade_code and upgrade_row_finds(row, installed))
            report.check('Upgrade: %s installed is found by %s' % (label, ', '.join(expected)), found == expected,
                         'found by %s' % (', '.join(found) or 'no row'))
    report.check('Upgrade: the installed features carried over (MigrateFeatures)',
                 len(older) == 1 and int(older[0][4] or 0) & UPGRADE_MIGRATE_FEATURES and
                 'MigrateFeatureStates' in execute)
    report.check('Upgrade: newer versions are detected only',
                 len(newer) == 1 and newer[0][0] == upgrade_code and newer[0][1] == version and
                 int(newer[0][4] or 0) & UPGRADE_ONLY_DETECT, repr(newer))
    launch = keyed(table(package, 'LaunchCondition'))
    report.check('LaunchCondition refuses a downgrade', 'NOT WIX_DOWNGRADE_DETECTED' in launch)
    report.check('LaunchConditions scheduled', 'LaunchConditions' in execute)

    # The install folder and its parents up to ProgramFilesFolder: a public directory id is a
    # property that the command line sets (INSTALLDIR=C:\\Elsewhere), which would put the elevated
    # programs where users may write. Nothing may set them: no Property row, no custom action that
    # sets a directory or a property, not among the properties passed to the server.
    chain, key = [], folder
    while key in directories and key != 'ProgramFilesFolder' and len(chain) < 10:
        chain.append(key)
        key = directories[key][1]
    report.check('installed into ProgramFilesFolder\\Vantor\\Tavik',
                 key == 'ProgramFilesFolder' and [directories[k][2] for k in chain] == ['Tavik', 'Vantor'],
                 'folder %r: %s' % (folder, ' < '.join('%s (%s)' % (k, directories[k][2]) for k in chain)))
    report.check('every program in the install folder',
                 all(components.get(row[1], [''] * 3)[2] == folder for row in files.values()),
                 repr({row[0]: components.get(row[1], [''] * 3)[2] for row in files.values()}))
    public = [k for k in chain if is_public(k)]
    report.check('the install folder\'s directory ids are private (%s)' % ', '.join(chain), chain and not public,
                 'public: %s' % ', '.join(public))
    setters = [name for name, row in actions.items() if row[2] in chain and
               int(row[1]) & BASE_TYPE_MASK in (TYPE_SET_DIRECTORY, TYPE_SET_PROPERTY)]
    report.check('nothing sets the install folder (Property rows, custom actions, SecureCustomProperties)',
                 not setters and not set(chain) & set(properties) and not set(chain) & secure,
                 'set by %s' % ', '.join(setters + sorted(set(chain) & (set(properties) | secure))))
    report.check('32-bit package (Template Intel)', 'Template: Intel;' in msiinfo('suminfo', package))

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
