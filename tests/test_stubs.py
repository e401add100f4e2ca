"""The type stubs of the native module against the module itself: every public name has a
stub, and every callable's parameters -- names, order, kinds and defaults -- are those of its
own text signature, so a change to a binding that the stub does not follow fails here with
the name it concerns."""

import ast
import inspect
from pathlib import Path

import pytest

import _quillon

STUB = Path(__file__).resolve().parent.parent / "python" / "_quillon.pyi"


def _stub():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    top, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top[node.name] = node
            classes[node.name] = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    classes[node.name][item.name] = item
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    classes[node.name][item.target.id] = item
        elif isinstance(node, ast.FunctionDef):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            top[node.target.id] = node
    return top, classes


TOP, CLASSES = _stub()


def _decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_parameters(node, method):
    """(name, kind, default) of a stub function, without `self`."""
    a = node.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, default in zip(positional, defaults):
        kind = "positional-only" if arg in a.posonlyargs else "positional or keyword"
        out.append((arg.arg, kind, _literal(default)))
    if a.vararg:
        out.append((a.vararg.arg, "var-positional", None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword-only", _literal(default)))
    if a.kwarg:
        out.append((a.kwarg.arg, "var-keyword", None))
    if method and out and out[0][0] == "self":
        out = out[1:]
    return out


_NONE = object()


def _literal(node):
    if node is None:
        return None
    value = ast.literal_eval(node)
    return (type(value).__name__, value)


def runtime_parameters(obj, method):
    sig = inspect.signature(obj)
    out = []
    for p in sig.parameters.values():
        default = None if p.default is inspect.Parameter.empty else \
            (type(p.default).__name__, p.default)
        out.append((p.name, p.kind.description, default))
    if method and out and out[0][0] == "self":
        out = out[1:]
    return out


def _has_signature(obj):
    try:
        inspect.signature(obj)
    except (TypeError, ValueError):
        return False
    return True


def test_every_public_name_has_a_stub():
    missing = [n for n in _quillon.__all__ if n not in TOP]
    assert not missing, (f"{len(missing)} public name(s) of _quillon have no stub in "
                         f"python/_quillon.pyi: {', '.join(missing)}")


def test_the_stub_declares_nothing_the_module_lacks():
    private = {"InternalError"}  # raised by the module, not in __all__
    extra = [n for n in TOP if not n.startswith("_") and n not in _quillon.__all__
             and not (n in private and hasattr(_quillon, n))]
    assert not extra, f"python/_quillon.pyi declares names _quillon does not have: {extra}"


def _problems(name):
    obj = getattr(_quillon, name)
    node = TOP.get(name)
    if node is None:
        return [f"{name}: no stub"]
    problems = []
    if not isinstance(obj, type):
        if callable(obj):
            if not isinstance(node, ast.FunctionDef):
                return [f"{name}: the stub does not declare it as a function"]
            want, got = runtime_parameters(obj, False), stub_parameters(node, False)
            if want != got:
                problems.append(f"{name}: module {want} != stub {got}")
        elif not isinstance(node, ast.AnnAssign):
            problems.append(f"{name}: a constant, not declared as one")
        return problems
    members = CLASSES.get(name, {})
    if _has_signature(obj):
        init = members.get("__init__")
        if init is None:
            problems.append(f"{name}: constructible, but the stub has no __init__")
        else:
            want, got = runtime_parameters(obj, False), stub_parameters(init, True)
            if want != got:
                problems.append(f"{name}(): module {want} != stub {got}")
    elif "__init__" in members:
        problems.append(f"{name}: cannot be constructed, but the stub has an __init__")
    for attr, value in vars(obj).items():
        if attr.startswith("_"):
            continue
        stub = members.get(attr)
        where = f"{name}.{attr}"
        if stub is None:
            problems.append(f"{where}: no stub")
            continue
        kind = type(value).__name__
        if kind == "getset_descriptor":
            if not (isinstance(stub, ast.AnnAssign) or "property" in _decorators(stub)):
                problems.append(f"{where}: a property, not declared as one")
            continue
        if not isinstance(stub, ast.FunctionDef):
            problems.append(f"{where}: a method, not declared as one")
            continue
        static = isinstance(value, staticmethod)
        if static != ("staticmethod" in _decorators(stub)):
            problems.append(f"{where}: staticmethod in one and not the other")
        want = runtime_parameters(getattr(obj, attr), not static)
        got = stub_parameters(stub, not static)
        if want != got:
            problems.append(f"{where}: module {want} != stub {got}")
    for attr in members:
        if not attr.startswith("_") and not hasattr(obj, attr):
            problems.append(f"{name}.{attr}: in the stub, not in the module")
    return problems


@pytest.mark.parametrize("name", list(_quillon.__all__))
def test_each_name_matches_its_stub(name):
    problems = _problems(name)
    assert not problems, "\n".join(problems)


def test_the_package_is_marked_typed():
    import quillon
    assert (Path(quillon.__file__).parent / "py.typed").exists()


def test_the_parser_of_this_test_reads_what_it_compares():
    # A stub default of `...` is the module's "..." default; strings, floats and ints keep
    # their type, so 1 and 1.0 differ.
    node = ast.parse("def f(a, b: int = ..., c='x', d=1.0, e=1): ...").body[0]
    assert stub_parameters(node, False) == [
        ("a", "positional or keyword", None),
        ("b", "positional or keyword", ("ellipsis", ...)),
        ("c", "positional or keyword", ("str", "x")),
        ("d", "positional or keyword", ("float", 1.0)),
        ("e", "positional or keyword", ("int", 1))]


def _annotation(function, parameter):
    a = TOP[function].args
    for arg in a.posonlyargs + a.args + a.kwonlyargs:
        if arg.arg == parameter:
            return ast.unparse(arg.annotation)
    raise KeyError(parameter)


def test_leg_expiry_timestamps_items_are_not_optional_in_the_stub():
    # The stub let a None through among the expiries, which the module refuses.
    import numpy as np
    n = 4
    args = (np.arange(n, dtype=np.int64), np.full(n, 100.0), [np.full(n, 5.0)],
            [("CE", 100.0, -1, 50)], np.zeros(n, bool), np.zeros(n, bool))
    _quillon.run_spread_backtest(*args, leg_expiry_timestamps=[n])
    with pytest.raises(TypeError):
        _quillon.run_spread_backtest(*args, leg_expiry_timestamps=[None])
    assert _annotation("run_spread_backtest", "leg_expiry_timestamps") == \
        "Optional[Sequence[int]]"
