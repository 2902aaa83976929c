#!/usr/bin/env python3
"""Writes field.session: two minutes with a tablet made only of what TavikRecord records.

The same hand-held attitude as demo.session (make_demo_session.py), with the hotkeys, the rotation
lock, the accelerometer leaving and coming back, a lock and unlock and a console disconnect; no
program holds the default orientation and nothing happens on the lock screen, since a recording
cannot see those. The tests play it into a simulated tablet with TavikRecord beside the agent
and replay what it recorded. Run it again after changing a scene:
python3 examples/make_field_session.py > examples/field.session
"""
import random

import make_demo_session as demo

END_MS = 120_000

LANDSCAPE, PORTRAIT, FLAT = demo.LANDSCAPE, demo.PORTRAIT, demo.FLAT

demo.MOVES[:] = [
    (0, 0, FLAT),
    (5_000, 2_000, LANDSCAPE),
    (15_000, 1_500, PORTRAIT),
    (25_000, 1_500, LANDSCAPE),
    (36_000, 1_500, PORTRAIT),
    (58_000, 1_500, LANDSCAPE),
    (105_000, 1_500, PORTRAIT),
]

# (ms, event, comment)
EVENTS = [
    (0, "display,1280,800,0", "the display starts in landscape, 1280x800"),
    (0, "rotation-lock,off", "rotation is free"),
    (5_000, "hotkey,247", "picked up: the platform wakes the sensor watch"),
    (15_000, "hotkey,247", "turned to portrait"),
    (25_000, "hotkey,247", "turned back to landscape"),
    (35_000, "rotation-lock,on", "the rotation-lock key locks rotation"),
    (35_000, "hotkey,245", None),
    (36_000, None, "turned to portrait while locked: the display stays"),
    (45_000, "rotation-lock,off", "the rotation-lock key again: the display turns at once"),
    (45_000, "hotkey,245", None),
    (50_000, "sensor,leave", "the accelerometer's driver restarts"),
    (53_000, "sensor,arrive", None),
    (55_000, "hotkey,247", None),
    (58_000, None, "turned back to landscape"),
    (65_000, "hotkey,246", "the home key three times: the window switcher opens and steps on"),
    (65_700, "hotkey,246", None),
    (66_400, "hotkey,246", None),
    (76_000, "hotkey,243", "the keyboard key: the touch keyboard starts as the user"),
    (80_000, "session,lock", "the user locks the session"),
    (88_000, "session,unlock", "and unlocks it"),
    (92_000, "session,console-disconnect", "the console is disconnected"),
    (96_000, "session,console-connect", "and connected again"),
    (100_000, "hotkey,247", None),
    (105_000, None, "turned to portrait"),
    (END_MS, "end", None),
]


def main():
    rng = random.Random(11)
    print("# A tablet session made only of what TavikRecord records: turns, the rotation lock, the")
    print("# accelerometer leaving and returning, the home and keyboard keys, a lock and unlock, a")
    print("# console disconnect. Written by make_field_session.py; the tests record it and replay it.")
    index = 0
    for ms in range(0, END_MS, demo.RATE_MS):
        while index < len(EVENTS) and EVENTS[index][0] <= ms:
            at, event, comment = EVENTS[index]
            if comment:
                print(f"# {at // 60000:02d}:{at // 1000 % 60:02d}.{at % 1000:03d} {comment}")
            if event:
                print(f"{at},{event}")
            index += 1
        x, y, z = demo.pose_at(ms)
        jitter = lambda: rng.gauss(0, 0.012)
        print(f"{ms},accel,{x + jitter():.3f},{y + jitter():.3f},{z + jitter():.3f}")
    for at, event, comment in EVENTS[index:]:
        if comment:
            print(f"# {comment}")
        if event:
            print(f"{at},{event}")


if __name__ == "__main__":
    main()
