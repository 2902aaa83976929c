#!/usr/bin/env python3
"""Checks the finished Windows programs in dist/win32 and dist/win64.

For every TavikCtrl.exe, TavikLogon.exe, TavikRecord.exe and TavikSetup.exe: the machine and PE format of its
folder, the GUI subsystem, ASLR and DEP (and high-entropy ASLR with a large
address aware image on x86-64), no section both writable and executable,
base relocations, imports from Windows system DLLs only, the embedded
manifest (execution level and DPI awareness where Windows reads them), the
string, menu and icon resources the programs load (the recorder and the setup helper have
no menu, the setup helper no strings), no
accelerator table, the version resource, and the size limits of the shipped
32-bit programs.

    python3 tests/dist/check_pe.py [DIST_DIR ...]

Without arguments it looks at dist/win32 and dist/win64 of the source tree.
Prints one line per check and ends with "N passed, M failed"; the exit code
is 1 when anything failed.
"""

import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

KIB = 1024

# DLLs that every supported Windows ships; anything else (a compiler runtime,
# a threads library) would have to be installed next to the program.
SYSTEM_DLLS = {
    'kernel32.dll', 'user32.dll', 'gdi32.dll', 'advapi32.dll', 'ole32.dll',
    'oleaut32.dll', 'shell32.dll', 'shlwapi.dll', 'wtsapi32.dll', 'msvcrt.dll',
    'psapi.dll', 'comctl32.dll', 'comdlg32.dll', 'version.dll', 'dwmapi.dll',
    'uxtheme.dll', 'ntdll.dll', 'secur32.dll', 'userenv.dll', 'taskschd.dll',
    'ws2_32.dll', 'setupapi.dll', 'winmm.dll', 'wbemuuid.dll',
}

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
DLLCHAR_HIGH_ENTROPY_VA = 0x0020
DLLCHAR_DYNAMIC_BASE = 0x0040
DLLCHAR_NX_COMPAT = 0x0100

DIR_IMPORT = 1
DIR_RESOURCE = 2
DIR_BASERELOC = 5
DIR_DELAY_IMPORT = 13

RT_ICON = 3
RT_MENU = 4
RT_STRING = 6
RT_ACCELERATOR = 9
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24

# What each program must carry, by file name.
PROGRAMS = {
    'TavikCtrl.exe': {
        'strings': {103: 'Vantor Orla HotKey Ctrl Window', 109: 'Vantor Orla HotKey Ctrl Class'},
        'limit_win32': 256 * KIB,
    },
    'TavikLogon.exe': {
        'strings': {103: 'Vantor Orla HotKey Logon Window', 109: 'Vantor Orla HotKey Logon Class'},
        'limit_win32': 160 * KIB,
    },
    # The recorder runs as the signed-in user: asInvoker, and no menu.
    'TavikRecord.exe': {
        'strings': {103: 'Vantor Tavik Recorder Window', 109: 'Vantor Tavik Recorder Class'},
        'limit_win32': 64 * KIB,
        'level': 'asInvoker',
        'menu': False,
    },
    # The installer's helper: no window, so no strings and no menu; it runs as LocalSystem.
    'TavikSetup.exe': {
        'strings': {},
        'limit_win32': 64 * KIB,
        'menu': False,
    },
}
MENU_ID = 109
ICON_GROUP_ID = 107
EXIT_COMMAND = 105
ICON_SIZES = (16, 32, 48)

ARCHITECTURES = {
    'win32': (IMAGE_FILE_MACHINE_I386, PE32_MAGIC, 'i386, PE32'),
    'win64': (IMAGE_FILE_MACHINE_AMD64, PE32_PLUS_MAGIC, 'x86-64, PE32+'),
}


class FormatError(Exception):
    pass


class PeImage:
    """The parts of a PE file that the checks read."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise FormatError('no MZ header')
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b'PE\0\0':
            raise FormatError('no PE signature')
        coff = pe + 4
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from('<HHIIIHH', data, coff)
        optional = coff + 20
        self.magic = self.u16(optional)
        if self.magic == PE32_MAGIC:
            directories_at, count_at = optional + 96, optional + 92
        elif self.magic == PE32_PLUS_MAGIC:
            directories_at, count_at = optional + 112, optional + 108
        else:
            raise FormatError('unknown optional header magic 0x%x' % self.magic)
        self.subsystem = self.u16(optional + 68)
        self.dll_characteristics = self.u16(optional + 70)
        count = min(self.u32(count_at), 16)
        self.directories = [struct.unpack_from('<II', data, directories_at + 8 * i)
                            for i in range(count)]
        self.sections = []
        self.section_flags = {}
        table = optional + optional_size
        for i in range(sections):
            name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from(
                '<8sIIII', data, table + 40 * i)
            name = name.rstrip(b'\0').decode('latin-1')
            self.sections.append((name, rva, max(virtual_size, raw_size), raw_offset, raw_size))
            self.section_flags[name] = self.u32(table + 40 * i + 36)

    def u16(self, offset):
        return struct.unpack_from('<H', self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from('<I', self.data, offset)[0]

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                if rva - start >= raw_size:
                    raise FormatError('RVA 0x%x lies in uninitialised data' % rva)
                return raw_offset + rva - start
        raise FormatError('RVA 0x%x is in no section' % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        end = self.data.index(b'\0', start)
        return self.data[start:end].decode('latin-1')

    def imported_dlls(self):
        names = []
        rva, size = self.directory(DIR_IMPORT)
        if rva and size:
            at = self.offset(rva)
            while True:
                descriptor = struct.unpack_from('<IIIII', self.data, at)
                if not any(descriptor):
                    break
                names.append(self.c_string(descriptor[3]))
                at += 20
        rva, size = self.directory(DIR_DELAY_IMPORT)
        if rva and size:
            at = self.offset(rva)
            while True:
                descriptor = struct.unpack_from('<8I', self.data, at)
                if not any(descriptor):
                    break
                names.append(self.c_string(descriptor[1]))
                at += 32
        return names

    def resources(self):
        """{type: {name: {language: bytes}}}; names are ints or strings."""
        rva, size = self.directory(DIR_RESOURCE)
        if not rva or not size:
            return {}
        base = self.offset(rva)

        def name_of(entry_name):
            if entry_name & 0x80000000:
                at = base + (entry_name & 0x7FFFFFFF)
                length = self.u16(at)
                return self.data[at + 2:at + 2 + 2 * length].decode('utf-16-le')
            return entry_name

        def walk(offset, depth):
            named, numbered = struct.unpack_from('<HH', self.data, base + offset + 12)
            result = {}
            for i in range(named + numbered):
                entry_name, target = struct.unpack_from('<II', self.data, base + offset + 16 + 8 * i)
                key = name_of(entry_name)
                if target & 0x80000000:
                    if depth >= 2:
                        raise FormatError('resource tree deeper than three levels')
                    result[key] = walk(target & 0x7FFFFFFF, depth + 1)
                else:
                    data_rva, data_size = struct.unpack_from('<II', self.data, base + target)
                    start = self.offset(data_rva)
                    result[key] = self.data[start:start + data_size]
            return result

        return walk(0, 0)


def first_language(entry):
    """The data of a resource in whichever language it comes."""
    return next(iter(entry.values())) if entry else None


def read_string(resources, string_id):
    block = resources.get(RT_STRING, {}).get((string_id >> 4) + 1)
    if block is None:
        return None
    data = first_language(block)
    at = 0
    for _ in range(string_id & 15):
        length = struct.unpack_from('<H', data, at)[0]
        at += 2 + 2 * length
    length = struct.unpack_from('<H', data, at)[0]
    return data[at + 2:at + 2 + 2 * length].decode('utf-16-le') if length else None


def wide_string(data, at):
    end = at
    while data[end:end + 2] != b'\0\0':
        end += 2
    return data[at:end].decode('utf-16-le'), end + 2


def parse_menu(data):
    """Menu items as nested lists of (text, command id or None, children)."""
    version, header_size = struct.unpack_from('<HH', data, 0)
    if version == 0:
        def items(at):
            result = []
            while True:
                flags = struct.unpack_from('<H', data, at)[0]
                at += 2
                command = None
                if not flags & 0x10:  # MF_POPUP
                    command = struct.unpack_from('<H', data, at)[0]
                    at += 2
                text, at = wide_string(data, at)
                children = []
                if flags & 0x10:
                    children, at = items(at)
                result.append((text, command, children))
                if flags & 0x80:  # MF_END
                    return result, at
        return items(4 + header_size)[0]
    if version == 1:
        def items_ex(at):
            result = []
            while True:
                _, _, command, flags = struct.unpack_from('<IIIH', data, at)
                text, at = wide_string(data, at + 14)
                at = (at + 3) & ~3
                children = []
                if flags & 0x01:
                    children, at = items_ex(at + 4)
                    command = None
                result.append((text, command, children))
                if flags & 0x80:
                    return result, at
        return items_ex(4 + header_size)[0]
    raise FormatError('menu template version %d' % version)


def parse_version(data):
    """String values of a VERSIONINFO resource, flattened."""
    values = {}

    def block(at, end):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from('<HHH', data, at)
            if length == 0:
                break
            key, value_at = wide_string(data, at + 6)
            value_at = (value_at + 3) & ~3
            if kind == 1 and value_length:
                values[key] = data[value_at:value_at + 2 * value_length].decode('utf-16-le').rstrip('\0')
                children_at = value_at + 2 * value_length
            else:
                children_at = value_at + value_length
            block((children_at + 3) & ~3, at + length)
            at = (at + length + 3) & ~3

    block(0, len(data))
    return values


def local_name(tag):
    return tag.rsplit('}', 1)[-1]


ASM_V1 = 'urn:schemas-microsoft-com:asm.v1'
# Windows reads the execution level only inside trustInfo of one of these namespaces, and
# dpiAware only in the 2005 window-settings namespace; elsewhere they are silently ignored.
TRUST_NAMESPACES = ('urn:schemas-microsoft-com:asm.v2', 'urn:schemas-microsoft-com:asm.v3')
WINDOWS_SETTINGS_2005 = 'http://schemas.microsoft.com/SMI/2005/WindowsSettings'
LEVEL_PATH = ['assembly', 'trustInfo', 'security', 'requestedPrivileges', 'requestedExecutionLevel']
DPI_PATH = ['assembly', 'application', 'windowsSettings', 'dpiAware']


def namespace_of(tag):
    return tag[1:].split('}', 1)[0] if tag.startswith('{') else ''


def check_manifest(text, level='requireAdministrator'):
    """Returns a list of problems; empty when the manifest is right."""
    problems = []
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        return ['not well-formed XML (%s)' % error]
    if root.tag != '{%s}assembly' % ASM_V1 or root.get('manifestVersion') != '1.0':
        problems.append('root is %s manifestVersion %r, want assembly of %s, 1.0'
                        % (root.tag, root.get('manifestVersion'), ASM_V1))
    parents = {child: parent for parent in root.iter() for child in parent}

    def chain(element):
        elements = [element]
        while elements[-1] in parents:
            elements.append(parents[elements[-1]])
        return list(reversed(elements))

    levels = [e for e in root.iter() if local_name(e.tag) == 'requestedExecutionLevel']
    if len(levels) != 1:
        problems.append('%d requestedExecutionLevel elements' % len(levels))
    else:
        path = chain(levels[0])
        if [local_name(e.tag) for e in path] != LEVEL_PATH or \
                any(namespace_of(e.tag) not in TRUST_NAMESPACES for e in path[1:]):
            problems.append('requestedExecutionLevel is not in trustInfo/security/requestedPrivileges '
                            'of the asm.v2 or asm.v3 namespace')
        if levels[0].get('level') != level:
            problems.append('level is %r' % levels[0].get('level'))
        if levels[0].get('uiAccess') != 'false':
            problems.append('uiAccess is %r' % levels[0].get('uiAccess'))
    dpi = [e for e in root.iter() if local_name(e.tag) == 'dpiAware']
    if len(dpi) != 1 or (dpi[0].text or '').strip().lower() != 'true':
        problems.append('dpiAware is not true')
    elif [local_name(e.tag) for e in chain(dpi[0])] != DPI_PATH or namespace_of(dpi[0].tag) != WINDOWS_SETTINGS_2005:
        problems.append('dpiAware is not application/windowsSettings/dpiAware of %s' % WINDOWS_SETTINGS_2005)
    return problems


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, label, ok, detail=''):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print('%s  %s%s' % ('PASS' if ok else 'FAIL', label, ': ' + detail if detail else ''))


def check_program(report, path, arch, expected):
    label = '%s/%s' % (arch, os.path.basename(path))
    with open(path, 'rb') as f:
        data = f.read()
    try:
        image = PeImage(data)
    except (FormatError, struct.error, ValueError) as error:
        report.check(label + ' is a PE image', False, str(error))
        return

    machine, magic, description = ARCHITECTURES[arch]
    report.check(label + ' format', image.machine == machine and image.magic == magic,
                 'machine 0x%x, magic 0x%x (want %s)' % (image.machine, image.magic, description))
    report.check(label + ' GUI subsystem', image.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI,
                 'subsystem %d' % image.subsystem)

    wanted = DLLCHAR_DYNAMIC_BASE | DLLCHAR_NX_COMPAT
    if arch == 'win64':
        wanted |= DLLCHAR_HIGH_ENTROPY_VA
    report.check(label + ' ASLR and DEP flags',
                 image.dll_characteristics & wanted == wanted,
                 'DllCharacteristics 0x%04x, want bits 0x%04x' % (image.dll_characteristics, wanted))
    if arch == 'win64':
        # High-entropy ASLR takes effect only for an image that accepts addresses above 2 GiB.
        report.check(label + ' large address aware',
                     bool(image.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE),
                     'Characteristics 0x%04x' % image.characteristics)
    # DEP is worth little if a section may be both written and executed.
    writable_code = sorted(name for name, flags in image.section_flags.items()
                           if flags & IMAGE_SCN_MEM_EXECUTE and flags & IMAGE_SCN_MEM_WRITE)
    report.check(label + ' no section both writable and executable', not writable_code,
                 ', '.join(writable_code))
    reloc_rva, reloc_size = image.directory(DIR_BASERELOC)
    report.check(label + ' base relocations kept',
                 reloc_size > 0 and not image.characteristics & IMAGE_FILE_RELOCS_STRIPPED,
                 '%d bytes' % reloc_size)

    try:
        dlls = image.imported_dlls()
        foreign = sorted({d for d in dlls if d.lower() not in SYSTEM_DLLS})
        report.check(label + ' imports only system DLLs', bool(dlls) and not foreign,
                     ', '.join(foreign) if foreign else ', '.join(sorted({d.lower() for d in dlls})))
    except (FormatError, struct.error, ValueError) as error:
        report.check(label + ' imports readable', False, str(error))

    try:
        resources = image.resources()
    except (FormatError, struct.error, ValueError) as error:
        report.check(label + ' resources readable', False, str(error))
        return

    manifests = resources.get(RT_MANIFEST, {})
    manifest = first_language(manifests.get(1, {}))
    if manifest is None:
        report.check(label + ' manifest', False, 'no RT_MANIFEST resource 1')
    else:
        level = expected.get('level', 'requireAdministrator')
        problems = check_manifest(manifest, level)
        report.check(label + ' manifest', not problems,
                     '; '.join(problems) or '%s, uiAccess false, dpiAware true' % level)

    for string_id, text in sorted(expected['strings'].items()):
        found = read_string(resources, string_id)
        report.check('%s string %d' % (label, string_id), found == text,
                     'found %r' % found if found != text else repr(found))

    menu = first_language(resources.get(RT_MENU, {}).get(MENU_ID, {}))
    if not expected.get('menu', True):
        report.check('%s no menu' % label, RT_MENU not in resources)
    elif menu is None:
        report.check('%s menu %d' % (label, MENU_ID), False, 'missing')
    else:
        try:
            items = parse_menu(menu)
        except (FormatError, struct.error, ValueError, UnicodeDecodeError) as error:
            items = None
            report.check('%s menu %d' % (label, MENU_ID), False, str(error))
        if items is not None:
            want = [('&File', None, [('E&xit', EXIT_COMMAND, [])])]
            report.check('%s menu %d' % (label, MENU_ID), items == want,
                         '"&File" > "E&xit" (%d)' % EXIT_COMMAND if items == want else repr(items))

    group = first_language(resources.get(RT_GROUP_ICON, {}).get(ICON_GROUP_ID, {}))
    if group is None:
        report.check('%s icon group %d' % (label, ICON_GROUP_ID), False, 'missing')
    else:
        _, kind, count = struct.unpack_from('<HHH', group, 0)
        icons = resources.get(RT_ICON, {})
        sizes, missing = [], []
        for i in range(count):
            width, _, _, _, _, bits, _, icon_id = struct.unpack_from('<BBBBHHIH', group, 6 + 14 * i)
            sizes.append(width or 256)
            if icon_id not in icons:
                missing.append(icon_id)
        ok = kind == 1 and not missing and all(s in sizes for s in ICON_SIZES)
        report.check('%s icon group %d' % (label, ICON_GROUP_ID), ok,
                     'sizes %s%s' % (sorted(sizes), ', missing icons %s' % missing if missing else ''))

    report.check(label + ' no accelerator table', RT_ACCELERATOR not in resources)

    version = first_language(resources.get(RT_VERSION, {}).get(1, {}))
    values = parse_version(version) if version else {}
    ok = (values.get('CompanyName') == 'Vantor' and values.get('ProductName') == 'Tavik'
          and values.get('FileVersion') == '1.0.0.0'
          and values.get('OriginalFilename') == os.path.basename(path))
    report.check(label + ' version resource', ok,
                 ', '.join('%s=%s' % kv for kv in sorted(values.items()) if kv[0] in
                           ('CompanyName', 'ProductName', 'FileVersion', 'OriginalFilename'))
                 or 'missing')

    if arch == 'win32':
        limit = expected['limit_win32']
        report.check(label + ' size', len(data) <= limit,
                     '%d bytes (%.1f KiB), limit %d KiB' % (len(data), len(data) / KIB, limit // KIB))


def main(argv):
    folders = argv[1:] or [os.path.join(ROOT, 'dist', 'win32'), os.path.join(ROOT, 'dist', 'win64')]
    required = ['TavikCtrl.exe']
    if os.path.exists(os.path.join(ROOT, 'logon', 'Main.cpp')):
        required.append('TavikLogon.exe')
    if os.path.exists(os.path.join(ROOT, 'recorder', 'Main.cpp')):
        required.append('TavikRecord.exe')
    if os.path.exists(os.path.join(ROOT, 'setup', 'Main.cpp')):
        required.append('TavikSetup.exe')

    report = Report()
    for folder in folders:
        arch = os.path.basename(os.path.normpath(folder))
        if arch not in ARCHITECTURES:
            report.check(folder, False, 'folder must be named win32 or win64')
            continue
        for name in required:
            report.check('%s/%s present' % (arch, name), os.path.isfile(os.path.join(folder, name)))
        for name in sorted(PROGRAMS):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                check_program(report, path, arch, PROGRAMS[name])

    print('%d passed, %d failed' % (report.passed, report.failed))
    return 1 if report.failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
