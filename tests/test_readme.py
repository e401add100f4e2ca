"""The README as a user reads it: every ```python block runs, in order, in one namespace, on
the bundled data (a block preceded by ``<!-- not-run -->`` is skipped: for what needs a
machine of its own, such as a cluster's address), so the README cannot drift from the code.
Its install line names what ``make`` installs, and the metric count it gives is the one a
result has."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
MAKEFILE = ROOT / "Makefile"

_BLOCK = re.compile(r"(?P<skip><!--\s*not-run\s*-->[ \t]*\n)?^```python[ \t]*\n(?P<code>.*?)^```",
                    re.S | re.M)


def python_blocks(text):
    """(first line number, code, runnable) of every ```python block of ``text``."""
    return [(text.count("\n", 0, m.start("code")) + 1, m.group("code"), not m.group("skip"))
            for m in _BLOCK.finditer(text)]


def test_the_block_finder_sees_every_block_and_the_marker():
    text = ("# T\n\n```python\na = 1\n```\n\ntext\n<!-- not-run -->\n```python\nb = 2\n```\n"
            "```bash\nmake\n```\n```python\nc = a\n```\n")
    assert python_blocks(text) == [(4, "a = 1\n", True), (10, "b = 2\n", False),
                                   (16, "c = a\n", True)]


def test_every_python_block_of_the_readme_runs(tmp_path, monkeypatch):
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)  # whatever a block writes lands here
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "no python block found in the README"
    namespace = {"__name__": "__readme__"}
    for line, code, runnable in blocks:
        if not runnable:
            continue
        try:
            exec(compile(code, f"README.md:{line}", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"the README's block at line {line} fails: {type(e).__name__}: {e}")


def make_installs():
    """The distributions the Makefile installs into the development venv, by name: the
    package lists its venv recipes install (BUILD_TOOLS, DEMO_PACKAGES, TEST_PACKAGES)."""
    text = MAKEFILE.read_text().replace("\\\n", " ")
    names = []
    for var in ("BUILD_TOOLS", "DEMO_PACKAGES", "TEST_PACKAGES"):
        line = re.search(rf"^{var}\s*=(.*)$", text, flags=re.M)
        assert line, f"the Makefile has no {var}"
        for word in line.group(1).split():
            names.append(re.split(r"[\[<>=]", word.strip('"'))[0])
    return names


def test_the_install_line_names_what_make_installs():
    names = make_installs()
    assert "numpy" in names and "pytest" in names  # the parse found the recipe
    text = README.read_text(encoding="utf-8")
    start = text.index("Both commands start from a fresh clone")
    paragraph = text[start:text.index("\n\n", start)].lower()
    # cmeel-eigen is Eigen's headers packaged for pip.
    missing = [n for n in names if n.lower().removeprefix("cmeel-") not in paragraph]
    assert not missing, f"the README's install line does not name {missing}"


def test_the_metric_counts_are_those_of_a_result():
    import numpy as np
    import quillon as ql

    n = 60
    ts = np.arange(n, dtype=np.int64) * 86_400_000_000_000
    close = 100.0 + np.arange(n, dtype=np.float64)
    entries = np.zeros(n, dtype=bool)
    exits = np.zeros(n, dtype=bool)
    entries[5], exits[20] = True, True
    r = ql.run_single_backtest(ts, close, close + 1, close - 1, close, np.ones(n), entries,
                               exits)
    fields = [k for k in dir(r.metrics) if not k.startswith("_")
              and not callable(getattr(r.metrics, k))]
    text = README.read_text(encoding="utf-8")
    # "34 metrics" counts the metric block's fields; "(25 keys)" what to_dict() returns.
    assert {int(k) for k in re.findall(r"(\d+) metrics", text)} == {len(fields)}
    assert {int(k) for k in re.findall(r"\((\d+) keys\)", text)} == \
        {len(r.metrics.to_dict())}
