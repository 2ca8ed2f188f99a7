"""Attribute access along dotted paths, and attribute presence."""


def has_attribute(obj, name: str) -> bool:
    """Whether ``getattr(obj, name)`` answers; any failing lookup (a property
    that raises included) counts as absent, unlike ``hasattr``."""
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


def recursive_getattr(obj, path: str):
    """The attribute at the end of ``path`` ("a.b.c"), or None when any step of the
    path does not resolve."""
    for part in path.split("."):
        try:
            obj = getattr(obj, part)
        except AttributeError:
            return None
    return obj


def recursive_setattr(obj, path: str, value) -> None:
    """Sets the attribute at the end of ``path``; every step before it must exist
    (AttributeError otherwise)."""
    *parents, last = path.split(".")
    for part in parents:
        obj = getattr(obj, part)
    setattr(obj, last, value)
