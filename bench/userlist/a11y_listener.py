#!/usr/bin/python3
# A stand-in for a screen reader: registers with the accessibility registry for
# every object, window and focus event, as a screen reader does, and on SIGTERM
# prints how many events of each kind it received.
import collections
import signal
import sys

import pyatspi
from gi.repository import GLib

counts = collections.Counter()


def on_event(event):
    counts[event.type] += 1
    # What a screen reader does with an event: looks at its source.
    try:
        event.source.name
    except Exception:
        pass


def stop():
    total = sum(counts.values())
    print(f"screen reader stand-in: {total} events", flush=True)
    for kind, n in counts.most_common(12):
        print(f"  {n:8d} {kind}", flush=True)
    pyatspi.Registry.stop()
    return GLib.SOURCE_REMOVE


pyatspi.Registry.registerEventListener(on_event, "object", "window", "focus")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
GLib.idle_add(lambda: print("listening", flush=True) and False)
pyatspi.Registry.start()
