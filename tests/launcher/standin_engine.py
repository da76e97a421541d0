"""A stand-in for the set-up engine: follows plan.json beside it.

Plan keys (all optional): record (write record.json), lines (printed to
stdout in one write), stderr_lines, status (written to
<install>/setup/status.json), fork_sleep (a `sleep 600` grandchild in the
same group), orphan_seconds (a grandchild in a session of its own that keeps
the output pipes open that long), marker (a file touched just before exit),
sleep (seconds before exiting), signal (kill itself with it), exit (code).
"""
import json
import os
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "plan.json")) as f:
    plan = json.load(f)

args = sys.argv[1:]
install = args[args.index("--install") + 1]

if plan.get("record", True):
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]
    record = {
        "cmdline": cmdline,
        "cwd": os.getcwd(),
        "stdin": os.readlink("/proc/self/fd/0"),
        "env": {k: os.environ.get(k) for k in ("PYTHONUNBUFFERED", "NINJA_STATUS", "ZM4_AOC_DIR")},
        "nice": os.nice(0),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
    }
    with open(os.path.join(here, "record.json"), "w") as f:
        json.dump(record, f)

if "status" in plan:
    os.makedirs(os.path.join(install, "setup"), exist_ok=True)
    with open(os.path.join(install, "setup", "status.json"), "w") as f:
        json.dump(plan["status"], f)

if plan.get("fork_sleep"):
    subprocess.Popen(["sleep", "600"])
if plan.get("orphan_seconds"):
    subprocess.Popen(["sleep", str(plan["orphan_seconds"])], start_new_session=True)

if plan.get("lines"):
    sys.stdout.write("".join(line + "\n" for line in plan["lines"]))
    sys.stdout.flush()
if plan.get("stderr_lines"):
    sys.stderr.write("".join(line + "\n" for line in plan["stderr_lines"]))
    sys.stderr.flush()

time.sleep(plan.get("sleep", 0))
if plan.get("marker"):
    open(plan["marker"], "w").close()
if plan.get("signal"):
    os.kill(os.getpid(), plan["signal"])
sys.exit(plan.get("exit", 0))
