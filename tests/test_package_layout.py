"""The quillon package's modules import one another in one direction only.

Every import is counted, the ones inside functions too: an import put off until call time
still ties two modules together, and a circle of them is how a half-initialised module
gets used."""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "quillon"


def _module_name(path, package):
    rel = path.relative_to(package).with_suffix("")
    parts = [p for p in rel.parts if p != "__init__"]
    return ".".join(["quillon", *parts])


def _is_package(path):
    return path.name == "__init__.py"


def _resolve(importer, is_package, level, module):
    """The absolute name of ``from <level dots><module> import ...`` inside ``importer``."""
    if level == 0:
        return module
    base = importer.split(".")
    if not is_package:
        base = base[:-1]
    if level > 1:
        base = base[: len(base) - (level - 1)]
    return ".".join(base + ([module] if module else []))


def import_graph(package=PACKAGE):
    """{module: set of quillon modules it imports}, from the source, imports anywhere in a
    module (at the top, in functions, in classes, under if/try)."""
    files = {_module_name(p, package): p for p in package.rglob("*.py")}
    graph = {name: set() for name in files}
    for name, path in files.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        for node in ast.walk(tree):
            targets = []
            if isinstance(node, ast.Import):
                targets = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = _resolve(name, _is_package(path), node.level, node.module)
                # `from . import x` and `from .pkg import sub` may name submodules.
                targets = [base] + [f"{base}.{a.name}" for a in node.names]
            for target in targets:
                if target in files and target != name:
                    graph[name].add(target)
    return graph


def find_cycle(graph):
    """One import circle as a list of modules (first == last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_no_import_cycle_among_quillon_modules():
    # The package's __init__ imports everything it re-exports; a submodule importing the
    # package itself back would be a circle through it, so it stays in the graph.
    cycle = find_cycle(import_graph())
    assert cycle is None, "import circle: " + " -> ".join(cycle)


@pytest.mark.parametrize("sources, cycle", [
    ({"a": "from . import b\n", "b": "x = 1\n"}, False),
    ({"a": "from .b import f\n", "b": "def f():\n    from .a import g\n"}, True),
    ({"a": "import quillon.b\n", "b": "class C:\n    def m(self):\n        import quillon.c\n",
      "c": "try:\n    from .a import x\nexcept ImportError:\n    pass\n"}, True),
    ({"a": "from .b import f\n", "b": "from .c import g\n", "c": "import numpy\n"}, False),
])
def test_the_cycle_finder_sees_imports_inside_functions(tmp_path, sources, cycle):
    pkg = tmp_path / "quillon"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    for name, text in sources.items():
        (pkg / f"{name}.py").write_text(text)
    found = find_cycle(import_graph(pkg))
    assert (found is not None) == cycle, found


def test_the_drivers_and_the_worker_pool_know_nothing_above_them():
    graph = import_graph()

    def reach(start):
        seen, todo = set(), [start]
        while todo:
            for nxt in graph[todo.pop()]:
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen

    assert reach("quillon.workers") == set()
    assert not {"quillon.backtest", "quillon.sweeps"} & reach("quillon.drivers")
    assert not {"quillon.drivers", "quillon.backtest", "quillon.sweeps"} & \
        reach("quillon.strategy")
