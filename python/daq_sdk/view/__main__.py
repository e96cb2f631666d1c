"""`python3 -m daq_sdk.view`: the same as daq-view."""

import sys

from .cli import main

sys.exit(main(prog="python3 -m daq_sdk.view"))
