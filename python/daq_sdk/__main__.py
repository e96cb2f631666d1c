"""`python3 -m daq_sdk convert|plot ...`: the same command line as daq-py."""

import sys

from .cli import main

sys.exit(main(prog="python3 -m daq_sdk"))
