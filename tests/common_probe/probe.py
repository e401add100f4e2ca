"""Builds and drives common_probe, the test driver of the header-only helpers in
src/common/ and of the indicator lookbacks.

Those helpers are reached from Python only through the routines that use them, if at all
(SplitMix64 has no caller of its own yet), so the probe calls them directly. Floats cross
as hex literals and texts as hex bytes, so comparisons are exact.
"""

import os
import shlex
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE = Path(__file__).with_name("common_probe.cpp")


def build(directory):
    cxx = shlex.split(os.environ.get("CXX", "c++"))
    exe = Path(directory) / "common_probe"
    # Header-only code under test: no core sources to compile. The module's float flags
    # all the same, so a selection is made by the same instructions.
    cmd = [*cxx, "-std=c++20", "-O1", "-ffp-contract=off", "-fno-fast-math",
           f"-I{ROOT / 'src'}", str(SOURCE), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return Probe(exe)


def num(x):
    return float(x).hex()


def text(s):
    return s.encode("utf-8").hex() if isinstance(s, str) else s.hex()


class Probe:
    def __init__(self, exe):
        self.exe = exe

    def ask(self, *commands):
        lines = ["\t".join(str(f) for f in c) for c in commands]
        out = subprocess.run([str(self.exe)], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, check=True).stdout
        answers = out.split("\n")[:-1]
        assert len(answers) == len(commands)
        return answers

    def one(self, *command):
        return self.ask(command)[0]
