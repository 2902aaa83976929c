#!/usr/bin/env python3
"""The fault sweep's report: per product source file, how many distinct call sites the sweep
failed, and which calls to fallible Windows functions no scenario reaches.

usage: fault_report.py <sites folder> <source root>

The sites folder holds one <scenario>.sites file per scenario of the sweep, one counted call a
line: "<k>\t<function>\t<detail>\t<module>+0x<offset>" ("<k>+<j>" for a call j failed after the
failure of call k that leads to it). Offsets are resolved to source lines
with addr2line (the innermost inlined location, which is the call itself). The fallible functions
are those that winsim can fail (its ShouldFail and Task Scheduler step names); their calls in
agent/, logon/, common/, recorder/ and setup/ are found by name.
"""
import collections
import pathlib
import re
import subprocess
import sys

PRODUCT_FOLDERS = ("agent", "logon", "common", "recorder", "setup")
# Lines of a static call and of the location addr2line gives for it may differ by the lines of
# a call that spans several.
SPAN = 4


def fallible_functions(root):
    plain, methods = set(), set()
    for source in sorted((root / "winsim" / "src").glob("*.cpp")):
        text = source.read_text()
        names = re.findall(r'ShouldFail\("([^"]+)"', text)
        if source.name == "taskschd.cpp":
            # Its steps are named in tables and helpers before they reach ShouldFail.
            names += re.findall(r'"(I\w+::\w+)"', text)
        for name in names:
            if "::" in name:
                methods.add(name.split("::")[1])
            elif source.name.startswith("wbem"):
                methods.add(name)   # the WMI methods go by their bare names
            else:
                plain.add(name)
    return plain, methods


# QueryInterface fails only where the Task Scheduler's objects are asked for their other
# interfaces (an action for IExecAction, a trigger for IRegistrationTrigger).
def fallible_method_call(receiver, name, methods):
    if name not in methods:
        return False
    return name != "QueryInterface" or "action" in receiver.lower() or "trigger" in receiver.lower()


def static_sites(root, plain, methods):
    sites = []
    for folder in PRODUCT_FOLDERS:
        for source in sorted((root / folder).glob("*.[ch]*")):
            relative = f"{folder}/{source.name}"
            for number, line in enumerate(source.read_text().splitlines(), 1):
                code = line.split("//")[0]
                for receiver, name in re.findall(r"(\w+)(?:\.Get\(\))?->\s*(\w+)\s*\(", code):
                    if fallible_method_call(receiver, name, methods):
                        sites.append((relative, number, name))
                for name in re.findall(r"(?<![\w>.:])(\w+)\s*\(", code):
                    if name in plain:
                        sites.append((relative, number, name))
    return sites


def resolve(root, counted):
    by_module = collections.defaultdict(set)
    for _, _, site in counted:
        module, offset = site.rsplit("+", 1)
        by_module[module].add(offset)
    located = {}
    for module, offsets in by_module.items():
        offsets = sorted(offsets)
        # With -i each address gives one line or more (the call, then the functions it is
        # inlined into); -a puts the address before them.
        marked = subprocess.run(["addr2line", "-i", "-a", "-e", module] + offsets, capture_output=True, text=True,
                                check=True).stdout.splitlines()
        current = None
        for line in marked:
            if line.startswith("0x"):
                current = f"{module}+0x{int(line, 16):x}"
                located.setdefault(current, None)
            elif current is not None and located[current] is None:
                path = line.split(" (discriminator")[0]
                file, _, number = path.rpartition(":")
                # Built through the compiler cache, the debug information names sources relative
                # to the source tree (././agent/Agent.cpp).
                try:
                    relative = (root / file).resolve().relative_to(root.resolve()).as_posix()
                except ValueError:
                    relative = file
                located[current] = (relative, int(number) if number.isdigit() else 0)
    return located


def main():
    sites_dir, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    counted = []   # (scenario, function, site)
    runs = 0
    scenarios = sorted(sites_dir.glob("*.sites"))
    if not scenarios:
        print(f"fault report: no sites in {sites_dir}; run the sweep first")
        return 1
    for path in scenarios:
        lines = [line.split("\t") for line in path.read_text().splitlines() if line]
        runs += len(lines) + 1
        counted += [(path.stem, fields[1], fields[3]) for fields in lines]
    located = resolve(root, counted)
    plain, methods = fallible_functions(root)
    statics = static_sites(root, plain, methods)

    failed = collections.defaultdict(set)   # file -> {(line, function)}
    for _, function, site in counted:
        where = located.get(site)
        if where is not None and where[0].split("/")[0] in PRODUCT_FOLDERS:
            failed[where[0]].add((where[1], function.split("::")[-1]))

    def reached(file, number, name):
        return any(name == function and number - 1 <= line <= number + SPAN for line, function in failed[file])

    files = sorted({site[0] for site in statics} | set(failed))
    unreached_total = 0
    print(f"Fault sweep: {len(scenarios)} scenarios, {runs} runs, {len(counted)} calls failed, "
          f"{sum(len(sites) for sites in failed.values())} distinct call sites failed")
    for file in files:
        missing = [f"{number} {name}" for (f, number, name) in statics if f == file and not reached(f, number, name)]
        unreached_total += len(missing)
        print(f"  {file:34} {len(failed[file]):3} call sites failed"
              + (f"; not reached: {', '.join(missing)}" if missing else ""))
    print(f"  {unreached_total} fallible call sites not reached")
    return 0


if __name__ == "__main__":
    sys.exit(main())
