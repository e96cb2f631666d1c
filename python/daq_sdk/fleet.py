"""daq-fleet: one daq-acquire per device of a fleet file, started together, watched, restarted, summed up.

    daq-fleet FLEET_FILE            (or /usr/bin/python3 -m daq_sdk.fleet FLEET_FILE)

The fleet file is TOML (docs/fleet.md shows every key). Each device gets a
daq-acquire of its own with --wait-for-start: every process connects and
configures its device, says it is ready, and when all are ready (or the
start timeout has passed) each gets the start line at once, so that all
switch acquisition on within a few milliseconds of each other; the spread of
their switch-on times is measured and reported. Ctrl-C and SIGTERM are passed
on to every daq-acquire, which drains and stops as it does alone (a second
Ctrl-C stops them without saving what is queued). A daq-acquire that dies or
fails is started again after a back-off that doubles, a bounded number of
times, each time into a run directory of its own. At the end fleet.json in
the output directory lists every device's runs with their exit codes and
complete flags, and a table is printed. With `publish` set, every device
publishes under PREFIX/DEVICE/... and the fleet its own state, retained, on
PREFIX/fleet/status.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

SCHEMA = 1
READY_LINE = "daq-acquire: ready:"
ON_LINE = "daq-acquire: acquisition switched on at "
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
FLEET_LEVEL = "fleet"

_FLEET_KEYS = {"name", "output", "acquire", "publish", "seconds", "restarts", "backoff", "max_backoff",
               "start_timeout", "password_env", "user", "port", "args", "mqtt_cafile", "mqtt_password_env", "device"}
_DEVICE_KEYS = {"name", "host", "port", "user", "password_env", "setup", "channels", "args", "output", "seconds"}


class FleetFileError(Exception):
    pass


@dataclass
class Device:
    name: str
    host: str
    port: int
    user: str
    password_env: str
    channels: str
    setup: str | None
    args: list
    output: Path
    seconds: float | None


@dataclass
class Fleet:
    name: str
    source: Path
    output: Path
    acquire: str
    publish: str | None
    seconds: float | None
    restarts: int
    backoff: float
    max_backoff: float
    start_timeout: float
    mqtt_cafile: str | None
    mqtt_password_env: str
    devices: list


def _check_type(where, key, value, types):
    types = types if isinstance(types, tuple) else (types,)
    if (isinstance(value, bool) and bool not in types) or not isinstance(value, types):
        names = " or ".join("a number" if t in (int, float) else t.__name__ for t in types)
        raise FleetFileError(f"{where}: {key} must be {names}, not {value!r}")
    return value


def _default_acquire():
    """The daq-acquire beside this program (installed), else on PATH, else the repository's build tree's."""
    beside = Path(sys.argv[0]).resolve().parent / "daq-acquire"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    found = shutil.which("daq-acquire")
    if found:
        return found
    return str(Path(__file__).resolve().parents[2] / "build" / "tools" / "daq-acquire" / "daq-acquire")


def load_fleet(path):
    """The fleet file at path, checked; FleetFileError names the file and the problem."""
    path = Path(path)
    try:
        data = tomllib.loads(path.read_text(encoding="utf-8"))
    except OSError as error:
        raise FleetFileError(f"cannot read the fleet file {path}: {error.strerror}") from error
    except tomllib.TOMLDecodeError as error:
        raise FleetFileError(f"{path}: {error}") from error
    except UnicodeDecodeError as error:
        raise FleetFileError(f"{path}: not UTF-8 text ({error})") from error
    unknown = sorted(set(data) - _FLEET_KEYS)
    if unknown:
        raise FleetFileError(f"{path}: unknown key {unknown[0]!r} (known: {', '.join(sorted(_FLEET_KEYS))})")
    base = path.resolve().parent

    def relative(value):
        p = Path(value)
        return p if p.is_absolute() else base / p

    where = str(path)
    name = _check_type(where, "name", data.get("name", path.stem), str)
    output = relative(_check_type(where, "output", data.get("output", "fleet-runs"), str))
    acquire = data.get("acquire")
    acquire = str(relative(_check_type(where, "acquire", acquire, str))) if acquire else _default_acquire()
    publish = data.get("publish")
    if publish is not None:
        _check_type(where, "publish", publish, str)
    seconds = data.get("seconds")
    if seconds is not None and _check_type(where, "seconds", seconds, (int, float)) < 0:
        raise FleetFileError(f"{where}: seconds must be 0 (until Ctrl-C) or more")
    restarts = _check_type(where, "restarts", data.get("restarts", 3), int)
    if restarts < 0:
        raise FleetFileError(f"{where}: restarts must be 0 or more")
    backoff = float(_check_type(where, "backoff", data.get("backoff", 1.0), (int, float)))
    max_backoff = float(_check_type(where, "max_backoff", data.get("max_backoff", 30.0), (int, float)))
    start_timeout = float(_check_type(where, "start_timeout", data.get("start_timeout", 30.0), (int, float)))
    if backoff <= 0 or max_backoff < backoff or start_timeout <= 0:
        raise FleetFileError(f"{where}: backoff and start_timeout must be above 0, max_backoff at least backoff")
    common_args = [str(a) for a in _check_type(where, "args", data.get("args", []), list)]
    devices_data = data.get("device", [])
    if not isinstance(devices_data, list) or not devices_data:
        raise FleetFileError(f"{where}: no devices: add a [[device]] table with name and host for each")
    devices, names = [], set()
    for index, d in enumerate(devices_data, 1):
        here = f"{where}: device {index}"
        unknown = sorted(set(d) - _DEVICE_KEYS)
        if unknown:
            raise FleetFileError(f"{here}: unknown key {unknown[0]!r} (known: {', '.join(sorted(_DEVICE_KEYS))})")
        for key in ("name", "host"):
            if key not in d:
                raise FleetFileError(f"{here}: {key} is missing")
        device_name = _check_type(here, "name", d["name"], str)
        if not device_name or any(c in device_name for c in "/+# \t") or device_name == FLEET_LEVEL:
            raise FleetFileError(f"{here}: name {device_name!r} must be a non-empty topic level without '/', '+', "
                                 f"'#' or spaces, and not {FLEET_LEVEL!r}")
        if device_name in names:
            raise FleetFileError(f"{here}: name {device_name!r} is given twice")
        names.add(device_name)
        port = _check_type(here, "port", d.get("port", data.get("port", 25556)), int)
        if not 1 <= port <= 65535:
            raise FleetFileError(f"{here}: port {port} is not from 1 to 65535")
        setup = d.get("setup")
        devices.append(Device(
            name=device_name,
            host=_check_type(here, "host", d["host"], str),
            port=port,
            user=_check_type(here, "user", d.get("user", data.get("user", "daq")), str),
            password_env=_check_type(here, "password_env", d.get("password_env", data.get("password_env", "DAQ_PASSWORD")), str),
            channels=_check_type(here, "channels", d.get("channels", "all"), str),
            setup=str(relative(_check_type(here, "setup", setup, str))) if setup else None,
            args=common_args + [str(a) for a in _check_type(here, "args", d.get("args", []), list)],
            output=relative(_check_type(here, "output", d["output"], str)) if "output" in d else output / device_name,
            seconds=d.get("seconds", seconds),
        ))
    return Fleet(name=name, source=path, output=output, acquire=acquire, publish=publish, seconds=seconds,
                 restarts=restarts, backoff=backoff, max_backoff=max_backoff, start_timeout=start_timeout,
                 mqtt_cafile=str(relative(data["mqtt_cafile"])) if data.get("mqtt_cafile") else None,
                 mqtt_password_env=_check_type(where, "mqtt_password_env",
                                               data.get("mqtt_password_env", "DAQ_MQTT_PASSWORD"), str),
                 devices=devices)


@dataclass
class Run:
    number: int
    run_dir: Path
    log: Path
    started: float
    process: subprocess.Popen = None
    ready: bool = False
    start_sent: bool = False
    on_time: float | None = None
    ended: float | None = None
    exit_code: int | None = None
    complete: bool | None = None
    stop_reason: str | None = None
    lines: queue.Queue = field(default_factory=queue.Queue)

    def summary(self):
        return {"run": self.number, "run_dir": str(self.run_dir), "log": str(self.log),
                "started": _iso(self.started), "ended": _iso(self.ended) if self.ended else None,
                "acquisition_on_unix_time": self.on_time, "exit_code": self.exit_code,
                "complete": bool(self.complete), "stop_reason": self.stop_reason}


def _iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t % 1 * 1000):03d}Z"


class DeviceSupervisor:
    """One device's daq-acquire runs: started, watched, restarted with back-off."""

    def __init__(self, fleet, device):
        self.fleet, self.device = fleet, device
        self.runs = []
        self.state = "starting"
        self.next_start = None
        self.backoff = fleet.backoff

    @property
    def current(self):
        return self.runs[-1] if self.runs else None

    def command(self, run_dir):
        d, f = self.device, self.fleet
        cmd = [f.acquire, "--host", d.host, "--port", str(d.port), "--user", d.user, "--password-env",
               d.password_env, "--channels", d.channels, "--output", str(run_dir), "--no-progress",
               "--wait-for-start", "--device-name", d.name]
        if d.seconds is not None:
            cmd += ["--seconds", str(d.seconds)]
        if d.setup:
            cmd += ["--setup", d.setup]
        if f.publish:
            cmd += ["--publish", f.publish, "--mqtt-password-env", f.mqtt_password_env]
            if f.mqtt_cafile:
                cmd += ["--mqtt-cafile", f.mqtt_cafile]
        return cmd + d.args

    def launch(self):
        number = len(self.runs) + 1
        self.device.output.mkdir(parents=True, exist_ok=True)
        run_dir = self.device.output / f"run-{number:03d}"
        log = self.device.output / f"run-{number:03d}.log"
        run = Run(number=number, run_dir=run_dir, log=log, started=time.time())
        log_file = open(log, "w", encoding="utf-8", errors="replace")
        try:
            # A session of its own: a Ctrl-C on the terminal reaches the fleet
            # alone, which passes it on once (twice would hurry the stop).
            run.process = subprocess.Popen(self.command(run_dir), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, text=True, bufsize=1, start_new_session=True)
        except OSError as error:
            log_file.write(f"daq-fleet: cannot start {self.fleet.acquire}: {error}\n")
            log_file.close()
            run.exit_code, run.ended, run.stop_reason = 127, time.time(), f"cannot start daq-acquire: {error}"
            self.runs.append(run)
            return run

        def pump():
            with log_file:
                for line in run.process.stdout:
                    log_file.write(line)
                    log_file.flush()
                    run.lines.put(line.rstrip("\n"))
        threading.Thread(target=pump, daemon=True).start()
        self.runs.append(run)
        self.state = "configuring"
        return run

    def poll_lines(self):
        run = self.current
        if run is None:
            return
        while True:
            try:
                line = run.lines.get_nowait()
            except queue.Empty:
                return
            if line.startswith(READY_LINE):
                run.ready = True
            elif line.startswith(ON_LINE):
                try:
                    run.on_time = float(line[len(ON_LINE):].split()[0])
                except ValueError:
                    pass
                self.state = "acquiring"

    def send_start(self):
        run = self.current
        if run and run.process and run.process.poll() is None and not run.start_sent:
            try:
                run.process.stdin.write("start\n")
                run.process.stdin.flush()
            except OSError:
                pass
            run.start_sent = True

    def signal(self, signum):
        run = self.current
        if run and run.process and run.process.poll() is None:
            try:
                run.process.send_signal(signum)
            except OSError:
                pass

    def finish_run(self, run):
        run.exit_code = run.process.returncode
        run.ended = time.time()
        try:
            record = json.loads((run.run_dir / "run.json").read_text(encoding="utf-8"))
            run.complete = bool(record.get("complete"))
            run.stop_reason = record.get("stop_reason")
        except (OSError, ValueError):
            run.complete = False
            run.stop_reason = "no readable run.json"
        if run.exit_code is not None and run.exit_code < 0:
            run.stop_reason = f"killed by signal {-run.exit_code}"


class FleetRunner:
    def __init__(self, fleet, out=sys.stdout):
        self.fleet = fleet
        self.out = out
        self.devices = [DeviceSupervisor(fleet, d) for d in fleet.devices]
        self.interrupts = 0
        self.stopping = False
        self.start_spread_ms = None
        self.mqtt = None

    def say(self, text):
        print(f"daq-fleet: {text}", file=self.out, flush=True)

    # -- the fleet's own topic --------------------------------------------
    def connect_broker(self):
        if not self.fleet.publish:
            return
        try:
            import paho.mqtt.client as paho
        except ImportError:
            self.say("python3-paho-mqtt is not installed: the fleet status topic is left out "
                     "(the devices still publish)")
            return
        from urllib.parse import urlsplit
        url = urlsplit(self.fleet.publish)
        self.topic = f"{url.path.strip('/')}/{FLEET_LEVEL}/status"
        client = paho.Client(client_id=f"daq-fleet-{self.fleet.name}-{os.getpid()}", clean_session=True)
        if url.username:
            client.username_pw_set(url.username, os.environ.get(self.fleet.mqtt_password_env, ""))
        if url.scheme == "mqtts" or self.fleet.mqtt_cafile:
            client.tls_set(ca_certs=self.fleet.mqtt_cafile)
        client.will_set(self.topic, json.dumps({"schema": SCHEMA, "fleet": self.fleet.name, "state": "offline"}),
                        qos=1, retain=True)
        client.reconnect_delay_set(min_delay=1, max_delay=5)
        try:
            client.connect_async(url.hostname, url.port or (8883 if url.scheme == "mqtts" else 1883), keepalive=10)
            client.loop_start()
        except (OSError, ValueError) as error:
            self.say(f"cannot reach the broker for the fleet status topic: {error}")
            return
        self.mqtt = client

    def fleet_status(self, state):
        return {"schema": SCHEMA, "fleet": self.fleet.name, "time": _iso(time.time()), "unix_time": time.time(),
                "state": state, "start_spread_ms": self.start_spread_ms,
                "devices": {s.device.name: {"state": s.state, "runs": len(s.runs),
                                            "restarts": max(0, len(s.runs) - 1),
                                            "pid": s.current.process.pid if s.current and s.current.process else None}
                            for s in self.devices}}

    def publish_status(self, state):
        if self.mqtt is not None:
            self.mqtt.publish(self.topic, json.dumps(self.fleet_status(state)), qos=0, retain=True)

    # -- signals ------------------------------------------------------------
    def on_signal(self, signum, _frame):
        self.interrupts += 1
        self.stopping = True
        for s in self.devices:
            s.signal(signal.SIGINT)

    # -- the run -------------------------------------------------------------
    def common_start(self):
        for s in self.devices:
            s.launch()
        deadline = time.monotonic() + self.fleet.start_timeout
        while time.monotonic() < deadline and not self.stopping:
            waiting = False
            for s in self.devices:
                s.poll_lines()
                run = s.current
                if run.process and run.process.poll() is None and not run.ready:
                    waiting = True
            if not waiting:
                break
            time.sleep(0.01)
        ready = [s for s in self.devices if s.current.ready and s.current.process.poll() is None]
        if self.stopping:
            return
        missing = [s.device.name for s in self.devices if s not in ready]
        if missing:
            self.say(f"not ready for the common start: {', '.join(missing)} (see their logs); starting the others")
        # The start lines go out back to back: the spread is what the pipes
        # and the processes' wake-ups add.
        for s in ready:
            s.send_start()
        on_deadline = time.monotonic() + 10
        while time.monotonic() < on_deadline and any(s.current.on_time is None and s.current.process.poll() is None
                                                     for s in ready):
            for s in ready:
                s.poll_lines()
            time.sleep(0.005)
        times = [s.current.on_time for s in ready if s.current.on_time is not None]
        if len(times) >= 1:
            self.start_spread_ms = (max(times) - min(times)) * 1000
            self.say(f"common start: {len(times)} device(s) switched acquisition on within "
                     f"{self.start_spread_ms:.2f} ms of each other")

    def watch(self):
        next_status = 0.0
        while True:
            now = time.monotonic()
            running = False
            for s in self.devices:
                s.poll_lines()
                run = s.current
                if run is None:
                    continue
                if run.process is not None and run.process.poll() is None:
                    running = True
                    if run.ready and not run.start_sent and not self.stopping:
                        s.send_start()  # a restart starts as soon as it is configured
                    continue
                if run.ended is None and run.process is not None:
                    s.finish_run(run)
                    self.say(f"{s.device.name}: run {run.number} ended with exit code {run.exit_code}"
                             f" ({run.stop_reason})")
                if self.stopping or run.exit_code == EXIT_OK:
                    s.state = "done" if run.exit_code == EXIT_OK else "stopped"
                    continue
                if s.next_start is None:
                    if len(s.runs) > self.fleet.restarts:
                        s.state = "failed"
                        continue
                    s.next_start = now + s.backoff
                    s.state = "restarting"
                    self.say(f"{s.device.name}: restarting in {s.backoff:g} s "
                             f"(restart {len(s.runs)} of {self.fleet.restarts})")
                    s.backoff = min(s.backoff * 2, self.fleet.max_backoff)
                if now >= s.next_start:
                    s.next_start = None
                    s.launch()
                running = True
            if now >= next_status:
                self.publish_status("stopping" if self.stopping else "running")
                next_status = now + 1.0
            if not running:
                return
            time.sleep(0.05)

    def run(self):
        self.fleet.output.mkdir(parents=True, exist_ok=True)
        previous = {sig: signal.signal(sig, self.on_signal) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            self.connect_broker()
            self.publish_status("starting")
            self.common_start()
            self.watch()
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
        self.publish_status("stopped")
        if self.mqtt is not None:
            time.sleep(0.2)
            self.mqtt.disconnect()
            self.mqtt.loop_stop()
        return self.report()

    def report(self):
        record = {"schema": SCHEMA, "fleet": self.fleet.name, "fleet_file": str(self.fleet.source),
                  "start_spread_ms": self.start_spread_ms, "interrupted": self.interrupts > 0,
                  "devices": [{"name": s.device.name, "host": s.device.host, "port": s.device.port,
                               "state": s.state, "runs": [r.summary() for r in s.runs]} for s in self.devices]}
        complete = all(r.complete and r.exit_code == EXIT_OK for s in self.devices for r in s.runs)
        record["complete"] = complete
        temporary = self.fleet.output / f".fleet.json.{os.getpid()}.tmp"
        temporary.write_text(json.dumps(record, indent=2) + "\n", encoding="utf-8")
        os.replace(temporary, self.fleet.output / "fleet.json")
        rows = [("device", "run", "exit", "complete", "stop reason", "run directory")]
        for s in self.devices:
            for r in s.runs:
                rows.append((s.device.name, str(r.number), str(r.exit_code), "yes" if r.complete else "NO",
                             r.stop_reason or "", str(r.run_dir)))
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        for row in rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip(), file=self.out)
        spread = f"{self.start_spread_ms:.2f} ms" if self.start_spread_ms is not None else "not measured"
        print(f"common start spread: {spread}; fleet.json: {self.fleet.output / 'fleet.json'}", file=self.out)
        if self.interrupts > 0 and not any(r.on_time for s in self.devices for r in s.runs):
            return EXIT_INTERRUPTED
        return EXIT_OK if complete else EXIT_FAILURE


def main(argv=None, prog="daq-fleet"):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0],
                                     epilog="See docs/fleet.md for the fleet file.")
    parser.add_argument("fleet_file", help="the fleet file (TOML)")
    from . import __version__
    parser.add_argument("--version", action="version", version=f"{prog} {__version__}")
    args = parser.parse_args(argv)
    try:
        fleet = load_fleet(args.fleet_file)
    except FleetFileError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return EXIT_USAGE
    if not (os.path.isfile(fleet.acquire) and os.access(fleet.acquire, os.X_OK)):
        print(f"{prog}: daq-acquire not found at {fleet.acquire}: set acquire = \"PATH\" in the fleet file",
              file=sys.stderr)
        return EXIT_USAGE
    return FleetRunner(fleet).run()


if __name__ == "__main__":
    sys.exit(main())
