"""The code layout: the import graph of the modules, read from their sources,
and the compiled module of every C++ source."""
import ast
import importlib
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
PACKAGE = SRC / "vantorel3"

# An import of a module of the package from C++: py::module_::import("..."),
# a br::Lazy handle or the C API's import, with the module's path as a literal.
CPP_IMPORT = re.compile(r'\b(?:import|Lazy(?:\s+\w+)?|PyImport_ImportModule)\s*[({]\s*"(vantorel3(?:\.\w+)*)"')

# The Python platform layers: the package's own modules that are not native.
PLATFORM_LAYERS = ["schema.py", "api.py", "mask/mask.py", "model/model.py"]

# The order in which the wings build on one another (a module may import its
# own wing and the wings before it).  The utilities include the top-level
# vocabulary modules; the masks stand apart.
WING_RANK = {
    "utils": 0, "nature": 0, "fieldkind": 0,
    "frameport": 1,
    "meta": 2,
    "transformer": 3,
    "layer": 4, "loss": 4,
    "model": 5,
    "schema": 6,
    "synthesizer": 7,
    "consolerunner": 10, "api": 10,
}
# Modules that belong to a later step than their wing: the Spark data
# interface and the Spark trainer come after the synthesizer.
MODULE_RANK = {
    "vantorel3.frameport.frameports.gridframeport": 8,
    "vantorel3.model.gridcoach": 9,
}
# The masks use the utilities and the configuration records; the synthesizer
# and what builds on it may use the masks.
MASK_USES = {"utils", "nature", "fieldkind", "schema", "mask"}
MASK_USED_FROM_RANK = WING_RANK["synthesizer"]

# The documented imports against the order.
EXCEPTIONS = {
    ("vantorel3.frameport.frameportmaker", "vantorel3.frameport.frameports.gridframeport"):
        "the data interface factory loads both data interfaces",
    ("vantorel3.transformer.transformer", "vantorel3.layer.engines.latentcore"):
        "the transformer base takes DEFAULT_TF_DTYPE from the latent engine",
    ("vantorel3.model.models.neurallearner", "vantorel3.model.gridcoach"):
        "the deep table model loads the Spark trainer",
    ("vantorel3.frameport.frameport", "vantorel3.meta.profileset"):
        "the data interface base names MetaCollection only as an argument type",
}
# Package initialisers that a module may import: the seeded initialisers of
# the engine and its blocks look the seed function up on the utilities
# package at every draw, so replacing it there reaches them; the deep model
# looks engine classes up by name on the engines package.
PACKAGE_IMPORTS = {
    ("vantorel3.layer.engines.latentcore", "vantorel3.utils"),
    ("vantorel3.layer.common.residual", "vantorel3.utils"),
    ("vantorel3.layer.common.fullunit", "vantorel3.utils"),
    # The deep table model and its schema find an engine class by its name
    # among the classes that the engines package exports.
    ("vantorel3.model.models.neurallearner", "vantorel3.layer.engines"),
    ("vantorel3.model.models.learnerspec", "vantorel3.layer.engines"),
}
# Names used only as argument types close no circle that matters.
ANNOTATION_ONLY = {("vantorel3.frameport.frameport", "vantorel3.meta.profileset")}
# The meta base and the missing-value meta load each other.
ALLOWED_CIRCLES = [{"vantorel3.meta.meta", "vantorel3.meta.metas.gapprofile"}]


def module_name(path: Path) -> str:
    """src/vantorel3/a/b.cpp is vantorel3.a.b; a wing library is vantorel3.<wing>._shared."""
    rel = path.relative_to(SRC).with_suffix("")
    parts = list(rel.parts)
    if "_shared" in parts:
        parts = parts[: parts.index("_shared") + 1]
    return ".".join(parts)


def cpp_sources():
    return sorted(p for p in PACKAGE.rglob("*") if p.suffix in (".cpp", ".hpp"))


def module_sources():
    return sorted(p for p in PACKAGE.rglob("*.cpp") if "_shared" not in p.parts)


def cpp_imports(path: Path):
    return set(CPP_IMPORT.findall(path.read_text()))


def python_imports(path: Path):
    """The package's modules that a Python platform layer imports."""
    package = module_name(path).rsplit(".", 1)[0].split(".")
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.startswith("vantorel3"))
        elif isinstance(node, ast.ImportFrom):
            base = ".".join(package[: len(package) - node.level + 1]) if node.level else ""
            target = ".".join(p for p in (base, node.module or "") if p)
            if not target.startswith("vantorel3"):
                continue
            for alias in node.names:
                sub = f"{target}.{alias.name}"
                found.add(sub if is_module(sub) else target)
    return found


def is_module(name: str) -> bool:
    path = SRC / name.replace(".", "/")
    return path.with_suffix(".cpp").exists() or path.with_suffix(".py").exists()


def is_package(name: str) -> bool:
    return (SRC / name.replace(".", "/") / "__init__.py").exists()


def import_graph():
    """Module name -> the package modules it imports, over every C++ source and platform layer."""
    graph = {}
    for path in cpp_sources():
        graph.setdefault(module_name(path), set()).update(cpp_imports(path))
    for rel in PLATFORM_LAYERS:
        path = PACKAGE / rel
        if path.exists():
            graph.setdefault(module_name(path), set()).update(python_imports(path))
    return graph


def wing(name: str) -> str:
    parts = name.split(".")
    return parts[1] if len(parts) > 1 else parts[0]


def rank(name: str) -> int:
    if name in MODULE_RANK:
        return MODULE_RANK[name]
    return WING_RANK[wing(name)]


def allowed(importer: str, imported: str) -> bool:
    if (importer, imported) in EXCEPTIONS or wing(importer) == wing(imported):
        return True
    if wing(importer) == "mask":
        return wing(imported) in MASK_USES
    if wing(imported) == "mask":
        return rank(importer) >= MASK_USED_FROM_RANK
    return rank(imported) <= rank(importer)


def circles(graph):
    """The strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if (node, nxt) in ANNOTATION_ONLY:
                continue
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = set()
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.add(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(group)

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


# ------------------------------------------------------------- import graph


def test_the_scan_sees_the_known_links():
    graph = import_graph()
    assert "vantorel3.frameport.frameport" in graph["vantorel3.frameport.frameports.localframeport"]
    assert "vantorel3.meta.metas.gapprofile" in graph["vantorel3.meta.meta"]
    assert "vantorel3.utils.typehelpers" in graph["vantorel3.meta._shared"]
    assert "vantorel3.mask.veilloop" in graph["vantorel3.mask.mask"]
    assert "vantorel3.schema" in graph["vantorel3.mask.veilset"]


def test_the_bridge_never_imports_the_package():
    found = {str(p.relative_to(ROOT)): cpp_imports(p) for p in (ROOT / "bridge").rglob("*.?pp")}
    assert {path: names for path, names in found.items() if names} == {}


def test_modules_import_the_defining_module_never_a_package():
    packages = {
        (importer, name) for importer, names in import_graph().items() for name in names if is_package(name)
    } - PACKAGE_IMPORTS
    assert packages == set()


def test_no_wing_imports_a_later_one():
    graph = import_graph()
    unknown = sorted({wing(n) for n in graph.keys() | set().union(*graph.values())} - WING_RANK.keys() - {"mask"})
    assert unknown == [], "add these wings to the order in tests/test_layout.py"
    wrong = sorted((a, b) for a, names in graph.items() for b in names if not allowed(a, b))
    assert wrong == []


def test_no_import_circle_but_the_meta_pair():
    assert [c for c in circles(import_graph()) if c not in ALLOWED_CIRCLES] == []


@pytest.mark.parametrize(
    "importer, imported, ok",
    [
        ("vantorel3.meta.profileset", "vantorel3.frameport.frameport", True),
        ("vantorel3.frameport.frameport", "vantorel3.meta.meta", False),
        ("vantorel3.transformer.transformer", "vantorel3.layer.engines.latentcore", True),
        ("vantorel3.transformer.transformer", "vantorel3.layer.engines.skipstack", False),
        ("vantorel3.frameport.frameportmaker", "vantorel3.frameport.frameports.gridframeport", True),
        ("vantorel3.meta.profileset", "vantorel3.frameport.frameports.gridframeport", False),
        ("vantorel3.mask.veilset", "vantorel3.schema", True),
        ("vantorel3.mask.veilset", "vantorel3.meta.meta", False),
        ("vantorel3.meta.meta", "vantorel3.mask.mask", False),
        ("vantorel3.synthesizer.rowforge", "vantorel3.mask.veilset", True),
        ("vantorel3.utils.voidhelpers", "vantorel3.nature", True),
    ],
)
def test_the_order_rule(importer, imported, ok):
    assert allowed(importer, imported) is ok


def test_a_new_circle_is_found():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert circles(graph) == [{"a", "b", "c"}]


# ---------------------------------------------------------- compiled modules


def native_function_type():
    from vantorel3.utils import voidhelpers

    return type(voidhelpers.isin)


@pytest.mark.parametrize("source", module_sources(), ids=lambda p: module_name(p))
def test_every_source_has_its_compiled_module(source):
    name = module_name(source)
    module = importlib.import_module(name)
    compiled = Path(module.__file__)
    assert compiled.parent == source.parent and compiled.name.startswith(source.stem + ".") and compiled.suffix == ".so"
    for value in vars(module).values():
        if isinstance(value, type) and value.__module__.startswith("vantorel3"):
            home = importlib.import_module(value.__module__)
            assert getattr(home, value.__qualname__, None) is value, f"{value!r} in {name}"
        if type(value).__name__ == "native_function":
            assert type(value) is native_function_type(), f"{value!r} in {name} comes from another bridge"


def test_no_stale_compiled_module_in_the_source_tree():
    stale = [
        str(so.relative_to(ROOT))
        for top in (SRC, ROOT / "tests")
        for so in top.rglob("*.so")
        if not (so.parent / (so.name.split(".")[0] + ".cpp")).exists()
    ]
    assert stale == []
