"""The live view: `daq-view` serves a web page with the device's traces, spectra, features and health."""

from .cli import main

__all__ = ["main"]
