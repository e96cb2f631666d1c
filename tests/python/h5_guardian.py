"""daq-acquire's HDF5 guardian, seen from outside: the process that clears a killed run's files' write flags."""

import time
from pathlib import Path

GUARDIAN_NAME = "daq-h5-guard"


def _stat(pid):
    """(state, parent pid, name) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), name


def guardian_of(pid):
    """The process id of daq-acquire's (pid's) guardian; AssertionError when it has none."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            info = _stat(entry.name)
            if info and info[1] == pid and info[2] == GUARDIAN_NAME:
                return int(entry.name)
    raise AssertionError(f"daq-acquire (pid {pid}) has no {GUARDIAN_NAME} process")


def wait_until_gone(pid, timeout=30):
    """Returns once the process has ended (gone, or a zombie nobody reaps); AssertionError after the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        info = _stat(pid)
        if info is None or info[0] in ("Z", "X"):
            return
        time.sleep(0.01)
    raise AssertionError(f"the guardian (pid {pid}) did not end within {timeout} s")
