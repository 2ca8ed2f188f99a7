"""Digests of the package's own sources, the cache keys of code they generate.

``module_digest(*names)`` hashes the sources of the named package modules and of
every package module they import, directly or not.  Finding those modules means
parsing each source for its imports, which costs a process some 0.2 s: so the
import lists are kept on disk, where Inductor keeps its caches, one file per
installed tree, and an entry is taken only while its source keeps the size and
the modification time it had when it was read.  The sources themselves are read
and hashed afresh in every process (a few milliseconds): a key never stands for
a file it did not read.
"""
import ast
import functools
import hashlib
import json
import os
import tempfile
from typing import Dict, List, Optional

# The package directory, and the directory that holds it.
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ROOT = os.path.dirname(_PACKAGE_DIR)
_FORMAT = 1


@functools.lru_cache(maxsize=None)
def _package_module_path(name: str) -> Optional[str]:
    """The source file of the package module ``name``, or None (not a module of
    this package, or not Python source)."""
    parts = name.split(".")
    if parts[0] != os.path.basename(_PACKAGE_DIR):
        return None
    base = os.path.join(_ROOT, *parts)
    for path in (base + ".py", os.path.join(base, "__init__.py")):
        if os.path.isfile(path):
            return path
    return None


def _read_imports(path: str, name: str) -> List[str]:
    """The package modules whose code the source at ``path`` (module ``name``)
    imports, anywhere in it, relative imports resolved: ``from a import b`` is
    module ``a.b`` when there is one, else ``a``; a package's ``__init__`` counts
    only where names are taken from it."""
    with open(path, "rb") as f:
        tree = ast.parse(f.read(), path)
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.extend(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                base = ".".join(parts[:len(parts) - node.level + 1] + ([base] if base else []))
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                found.append(submodule if _package_module_path(submodule) else base)
    return found


class _ImportLists:
    """The import lists of this tree's sources as a file on disk keeps them,
    by path: each entry with the module name, size and modification time
    (nanoseconds) of the source it was read from."""

    def __init__(self, file: str):
        self.file = file
        self.entries: Dict[str, dict] = self._load()
        self.changed = False

    def _load(self) -> Dict[str, dict]:
        try:
            with open(self.file) as f:
                stored = json.load(f)
        except (OSError, ValueError):  # none yet, or not readable: read the sources
            return {}
        if not isinstance(stored, dict) or stored.get("format") != _FORMAT:
            return {}
        entries = stored.get("entries")
        return entries if isinstance(entries, dict) else {}

    def imports(self, path: str, name: str) -> tuple:
        status = os.stat(path)
        stamp = [name, status.st_size, status.st_mtime_ns]
        entry = self.entries.get(path)
        if isinstance(entry, dict) and entry.get("stamp") == stamp and isinstance(entry.get("imports"), list):
            return tuple(entry["imports"])
        imports = _read_imports(path, name)
        self.entries[path] = {"stamp": stamp, "imports": imports}
        self.changed = True
        return tuple(imports)

    def save(self) -> None:
        """Writes the lists when a source was read; a cache that cannot be
        written only costs the next process the reading."""
        if not self.changed:
            return
        try:
            os.makedirs(os.path.dirname(self.file), exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(self.file), suffix=".tmp")
            try:
                with os.fdopen(fd, "w") as f:
                    json.dump({"format": _FORMAT, "entries": self.entries}, f)
                os.replace(tmp, self.file)
            except BaseException:
                os.unlink(tmp)
                raise
            self.changed = False
        except OSError:
            pass


@functools.lru_cache(maxsize=None)
def _import_lists() -> _ImportLists:
    from zolvane.utils import compat

    tree = hashlib.sha256(_ROOT.encode()).hexdigest()[:16]
    return _ImportLists(os.path.join(compat.inductor_cache_dir(), "zolvane_imports", tree + ".json"))


@functools.lru_cache(maxsize=None)
def _imported_modules(path: str, name: str) -> tuple:
    """The package modules the source at ``path`` imports, read once per
    process, as the modules themselves are."""
    return _import_lists().imports(path, name)


def package_modules(*names: str) -> List[str]:
    """The source files of the package modules ``names`` and of every package
    module they import, directly or not, sorted."""
    seen, pending = set(), list(names)
    while pending:
        name = pending.pop()
        path = _package_module_path(name)
        if path is None or path in seen:
            continue
        seen.add(path)
        pending.extend(_imported_modules(path, name))
    _import_lists().save()
    return sorted(seen)


def module_digest(*names: str) -> str:
    """SHA-256 of the sources of ``package_modules(*names)``: the cache key of
    code that these modules generate, which changes with any code they run."""
    digest = hashlib.sha256()
    for path in package_modules(*names):
        with open(path, "rb") as f:
            digest.update(os.path.relpath(path, _ROOT).encode() + b"\0" + f.read())
    return digest.hexdigest()
