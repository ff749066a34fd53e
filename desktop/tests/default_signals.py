#!/usr/bin/env python3
"""Starts a program with every signal at its default disposition.

WebKitWebDriver ignores SIGPIPE, and an ignored signal stays ignored across
exec: without this, a program started by the driver would look as if it had
ignored SIGPIPE itself.

default_signals.py PROGRAM [ARGS...]
"""

import os
import signal
import sys

for number in signal.valid_signals():
    if number in (signal.SIGKILL, signal.SIGSTOP):
        continue
    try:
        signal.signal(number, signal.SIG_DFL)
    except (OSError, ValueError):
        pass
signal.pthread_sigmask(signal.SIG_SETMASK, [])
os.execv(sys.argv[1], sys.argv[1:])
