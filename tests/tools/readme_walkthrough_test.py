#!/usr/bin/env python3
"""Runs the README's commands exactly as they are written there, and checks the outputs
the README shows: the quick start's hub, the walk-through ("Two clients talking through the
hub") and the installation with the example host ("Installing").

    readme_walkthrough_test.py SOURCE_DIR BUILD_DIR

The tools come from BUILD_DIR/tools on PATH (as the README says to set it), hub and clients
meet in a private runtime directory (ZELVO_RUNTIME_DIR), and the installation goes to a
temporary HOME, so that nothing else on the machine is disturbed. The installation runs in
a directory where build/ and examples/ lead to BUILD_DIR and the sources.
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

SECTION = "## Two clients talking through the hub"


def blocks(readme, section=SECTION):
    """The (language, lines) of each fenced block in a section (up to the next heading)."""
    text = readme.split(section + "\n", 1)[1].split("\n#", 1)[0]
    return [(lang, body.strip("\n").split("\n"))
            for lang, body in re.findall(r"```(\w*)\n(.*?)```", text, re.S)]


class Run:
    """One command line run by bash in the source directory, its output read by threads."""

    def __init__(self, line, env, cwd):
        self.line = line
        self.proc = subprocess.Popen(["bash", "-c", "exec " + line], cwd=cwd, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.err_text = ""
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.put(line.rstrip("\n"))

    def wait_err(self, text, timeout):
        deadline = time.time() + timeout
        while text not in self.err_text:
            try:
                self.err_text += self.err.get(timeout=max(0.01, deadline - time.time())) + "\n"
            except queue.Empty:
                raise AssertionError(f"{self.line!r}: no {text!r} on standard error; "
                                     f"got {self.err_text!r}")

    def out_line(self, timeout):
        return self.out.get(timeout=timeout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=15)


def quick_start(readme, env, src):
    """The quick start's hub starts where the README says, and stops on Ctrl-C."""
    [(lang, lines)] = blocks(readme, "## Quick start")
    assert lang == "sh" and lines == ["./scripts/hub", "./scripts/test"], lines
    hub = Run(lines[0], env, src)
    try:
        hub.wait_err("zelvo-hub listening on " + env["ZELVO_RUNTIME_DIR"] + "/", 120)
        hub.proc.send_signal(signal.SIGINT)
        assert hub.proc.wait(timeout=15) == 0
    finally:
        if hub.proc.poll() is None:
            hub.proc.kill()
            hub.proc.wait()


def installing(readme, env, src, build, tmp):
    """The installation commands, block by block, as one shell script each."""
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    os.symlink(build, os.path.join(work, "build"))
    os.symlink(os.path.join(os.path.abspath(src), "examples"), os.path.join(work, "examples"))
    env = dict(env, HOME=os.path.join(tmp, "home"), TMPDIR=tmp)
    os.makedirs(env["HOME"])
    shell = [lines for lang, lines in blocks(readme, "## Installing") if lang == "sh"]
    assert len(shell) == 2, shell
    outputs = []
    for lines in shell:
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(lines)], cwd=work,
                              env=env, timeout=240, capture_output=True, text=True)
        assert done.returncode == 0, (lines, done.stdout, done.stderr)
        outputs.append(done.stdout)
    assert re.search(r"^zelvo-hub \d", outputs[0], re.M), outputs[0]
    said = "received type=T_EXAMPLE sender=example-host data=hello from the host"
    assert said in outputs[0], outputs[0]
    assert said in " ".join(readme.split()), "the README names the example's line"
    # The consumer built with pkg-config alone runs too.
    run = subprocess.run([os.path.join(work, "example-host"), tmp], env=env, timeout=30,
                         capture_output=True, text=True)
    assert run.returncode == 0 and said in run.stdout, (run.stdout, run.stderr)


def sanitized(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^ZELVO_SANITIZE:STRING=.+$", f.read(), re.M) is not None


def main():
    src, build = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    found = blocks(readme)
    shell = [lines for lang, lines in found if lang == "sh"]
    outputs = [lines for lang, lines in found if lang == "text"]
    assert [len(b) for b in shell] == [1, 1, 2, 3] and len(outputs) == 2, found
    (hub_line,), (monitor_line,), (send_line, send_ex_line), choosers = shell
    assert hub_line.startswith("./scripts/hub "), hub_line

    with tempfile.TemporaryDirectory(prefix="zelvo-readme-") as tmp:
        env = dict(os.environ)
        for name in ("ZELVO_IPC_SOCKET", "ZELVO_DIR", "ZELVO_LOG_FILE", "ZELVO_LOG_LEVEL"):
            env.pop(name, None)
        env["PATH"] = os.path.join(build, "tools") + os.pathsep + env["PATH"]
        env["ZELVO_RUNTIME_DIR"] = os.path.join(tmp, "runtime")
        env["ZELVO_BUILD_DIR"] = build
        quick_start(readme, env, src)
        if sanitized(build):
            # An uninstrumented example host cannot load the instrumented libraries; the
            # plain build's run covers the installation.
            print("installation commands skipped in a sanitizer build")
        else:
            installing(readme, env, src, build, tmp)
        runs = []
        try:
            hub = Run(hub_line, env, src)
            runs.append(hub)
            hub.wait_err("zelvo-hub listening on " + env["ZELVO_RUNTIME_DIR"] + "/", 120)

            monitor = Run(monitor_line, env, src)
            runs.append(monitor)
            monitor.wait_err("zelvo-ipc: listening on", 10)
            for line in (send_line, send_ex_line):
                done = subprocess.run(["bash", "-c", line], cwd=src, env=env, timeout=15,
                                      capture_output=True, text=True)
                assert done.returncode == 0, (line, done.stderr)

            # The listener's lines, in any order (a notice may overtake its packet).
            got = [monitor.out_line(10) for _ in outputs[0]]
            assert sorted(got) == sorted(outputs[0]), (got, outputs[0])

            # The statistics lines: four packets written in all, as the example shows.
            example = json.loads(outputs[1][0])
            hub.proc.send_signal(signal.SIGUSR1)
            total, counted = 0, []
            deadline = time.time() + 15
            while total < 4 and time.time() < deadline:
                line = hub.out_line(max(0.1, deadline - time.time()))
                stats = json.loads(line)
                assert set(stats) == {"time", "report"}, line
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", stats["time"]), line
                assert all(isinstance(v, int) for v in stats["report"].values()), line
                if stats["report"]:
                    counted.append(stats)
                    assert set(stats["report"]) == set(example["report"]), line
                    total += stats["report"]["ipc_send_count"]
            assert total == example["report"]["ipc_send_count"], counted
            if len(counted) == 1:
                assert counted[0]["report"] == example["report"], counted

            # The listeners that choose (their trailing comments are the shell's): a noise
            # packet, then the demo packet; each prints the demo packet, none the noise.
            listeners = [Run(line, env, src) for line in choosers]
            runs.extend(listeners)
            for listener in listeners:
                listener.wait_err("zelvo-ipc: listening on", 10)
            time.sleep(0.3)  # the subscriptions reach the hub
            for packet in ('{"type":"T_NOISE"}', '{"type":"T_DEMO","value":42}'):
                done = subprocess.run(["zelvo-ipc", "--name", "sensor", "send", packet], cwd=src,
                                      env=env, timeout=15, capture_output=True, text=True)
                assert done.returncode == 0, (packet, done.stderr)
            for listener in listeners:
                seen = []
                while '{"type":"T_DEMO","value":42}' not in seen:
                    seen.append(listener.out_line(10))
                assert not any("T_NOISE" in line for line in seen), (listener.line, seen)
                # Only the one with --all takes the sender's notices.
                assert set(seen) - {'{"type":"T_DEMO","value":42}'} <= (
                    {"sensor"} if "--all" in listener.line else set()), (listener.line, seen)
                assert listener.stop() == 0
                runs.remove(listener)

            assert hub.stop() == 0, hub.err_text
            runs.remove(hub)
            assert monitor.proc.wait(timeout=10) == 1, "the listener ends when the hub goes"
            runs.remove(monitor)
        finally:
            for run in runs:
                if run.proc.poll() is None:
                    run.proc.kill()
                    run.proc.wait()
    print("README walk-through passed")


if __name__ == "__main__":
    main()
