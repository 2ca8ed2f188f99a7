"""Configuration of zolvane's FX compiler driver.

Values are plain module attributes, grouped in sections (``fx_config.pre_aot.disable``,
``fx_config.overrides.matmul_allow_tf32``), read attribute by attribute at each use.
``patch(mapping)`` applies dotted keys for the duration of a ``with`` block and puts
the old values back afterwards, also when the block raises.
"""
import contextlib
import os
from typing import Any, Dict, Iterator, Mapping, Optional


def _env_flag(name: str, default: bool) -> bool:
    value = os.environ.get(name)
    if value is None:
        return default
    return value.strip() not in ("0", "", "false", "False", "FALSE", "off", "no")


class _Section:
    """A group of settings; assigning an unknown name is refused so that typos in
    option keys are caught."""

    def __init__(self, name: str, **values: Any):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_values", dict(values))

    def __getattr__(self, key: str):
        try:
            return self._values[key]
        except KeyError:
            raise AttributeError(f"fx_config.{self._name} has no setting {key!r}") from None

    def __setattr__(self, key: str, value: Any) -> None:
        if key not in self._values:
            raise AttributeError(f"fx_config.{self._name} has no setting {key!r}")
        self._values[key] = value

    def __repr__(self) -> str:
        return f"fx_config.{self._name}({self._values})"


# Print every graph the driver captures (at the logger's debug level).
dump_graph: bool = _env_flag("ZOLVANE_FX_DUMP_GRAPH", False)

# Capture graphs with pre-dispatch tracing when exporting (ZOLVANE_FX_PRE_DISPATCH=1),
# for passes that want ops above the dispatcher; the graph is lowered to
# post-dispatch ATen again before Inductor compiles it, at the cost of a second
# trace.  Off by default: Inductor compiles the post-dispatch graph.
pre_dispatch: bool = _env_flag("ZOLVANE_FX_PRE_DISPATCH", False)

# Reuse compiled graphs through the compiled-graph cache (in-process) and Inductor's
# own FX graph cache (across processes); False compiles every graph afresh.
graph_cache: bool = _env_flag("ZOLVANE_FX_GRAPH_CACHE", True)

# The pre-trace pass hook.
pre_aot = _Section("pre_aot", disable=False)

# Torch backend flags applied around every call of compiled code; None leaves the
# flag as the caller has it.
overrides = _Section(
    "overrides",
    conv_benchmark=None,
    conv_allow_tf32=None,
    matmul_allow_tf32=None,
    matmul_allow_fp16_reduction=None,
    matmul_allow_bf16_reduction=None,
)

# Fast accumulation of fp8 GEMMs (exported to the native ops as
# ZOLVANE_GEMM_USE_FAST_ACCUM around compiled code); None leaves it alone.
gemm_use_fast_accum: Optional[bool] = None

_SECTIONS = {"pre_aot": pre_aot, "overrides": overrides}
_TOP_LEVEL = ("dump_graph", "pre_dispatch", "graph_cache", "gemm_use_fast_accum")


def _split(key: str):
    parts = key.split(".")
    if len(parts) == 1 and parts[0] in _TOP_LEVEL:
        return None, parts[0]
    if len(parts) == 2 and parts[0] in _SECTIONS:
        return _SECTIONS[parts[0]], parts[1]
    raise KeyError(f"unknown fx_compiler setting {key!r}")


def get(key: str) -> Any:
    section, name = _split(key)
    return globals()[name] if section is None else getattr(section, name)


def set(key: str, value: Any) -> None:  # noqa: A001 - mirrors get()
    section, name = _split(key)
    if section is None:
        globals()[name] = value
    else:
        setattr(section, name, value)


def is_known(key: str) -> bool:
    try:
        section, name = _split(key)
    except KeyError:
        return False
    return section is None or name in section._values


@contextlib.contextmanager
def patch(mapping: Optional[Mapping[str, Any]] = None, **kwargs: Any) -> Iterator[None]:
    """Applies the dotted settings of ``mapping`` (and keywords) for the duration of
    the block; old values come back afterwards, also when the block raises or when
    applying a later key fails."""
    changes: Dict[str, Any] = dict(mapping or {})
    changes.update(kwargs)
    saved = []
    try:
        for key, value in changes.items():
            old = get(key)
            set(key, value)
            saved.append((key, old))
        yield
    finally:
        for key, old in reversed(saved):
            set(key, old)
