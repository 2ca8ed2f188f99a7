"""Configuration of zolvane's FX compiler driver.

Values are plain module attributes, grouped in sections (``fx_config.pre_aot.disable``,
``fx_config.overrides.matmul_allow_tf32``), read attribute by attribute at each use.
``patch(mapping)`` applies dotted keys for the duration of a ``with`` block and puts
the old values back afterwards, also when the block raises.
"""
import contextlib
import os
from typing import Any, Dict, Iterator, Mapping, Optional

from zolvane.utils.states import parse_switch


class _FromEnvironment:
    """A flag's initial value as the environment variable ``name`` gives it at
    import (``default`` when unset)."""

    def __init__(self, name: str, default: bool):
        self.name = name
        self.text = os.environ.get(name)
        self.value = parse_switch(name, self.text, default)


def _env_flag(name: str, default: bool) -> _FromEnvironment:
    return _FromEnvironment(name, default)


# The settings whose initial value an environment variable gives, by key.
_FROM_ENVIRONMENT: Dict[str, _FromEnvironment] = {}


def _initial(key: str, value: Any) -> Any:
    if isinstance(value, _FromEnvironment):
        _FROM_ENVIRONMENT[key] = value
        return value.value
    return value


class _Section:
    """A group of settings; assigning an unknown name is refused so that typos in
    option keys are caught."""

    def __init__(self, name: str, **values: Any):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_values", {key: _initial(f"{name}.{key}", value) for key, value in values.items()})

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
dump_graph: bool = _initial("dump_graph", _env_flag("ZOLVANE_FX_DUMP_GRAPH", False))

# Capture graphs with pre-dispatch tracing when exporting (ZOLVANE_FX_PRE_DISPATCH=1),
# for passes that want ops above the dispatcher; the graph is lowered to
# post-dispatch ATen again before Inductor compiles it, at the cost of a second
# trace.  Off by default: Inductor compiles the post-dispatch graph.
pre_dispatch: bool = _initial("pre_dispatch", _env_flag("ZOLVANE_FX_PRE_DISPATCH", False))

# Reuse compiled graphs through the compiled-graph cache (in-process) and Inductor's
# own FX graph cache (across processes); False compiles every graph afresh.
graph_cache: bool = _initial("graph_cache", _env_flag("ZOLVANE_FX_GRAPH_CACHE", True))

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

# zolvane's own Inductor lowerings (attention, GEGLU, scaled linears), in force
# only for graphs compiled by this driver.
inductor = _Section(
    "inductor",
    # Turns every zolvane lowering off.
    disable=_env_flag("ZOLVANE_INDUCTOR_DISABLE", False),
    # Lower scaled-dot-product and flash attention to zolvane's choices.
    optimize_attention=_env_flag("ZOLVANE_INDUCTOR_OPTIMIZE_ATTENTION", True),
    # Offer the native cuDNN attention op as an attention candidate.
    enable_cudnn_sdpa=_env_flag("ZOLVANE_INDUCTOR_ENABLE_CUDNN_SDPA", True),
    # Keep only the cuDNN (force_cudnn_sdpa) or only the Triton template
    # (force_triton_sdpa) attention candidates; a call the forced kind cannot
    # run (on the CPU, say) runs the aten kernel, with a warning.  Both set
    # (by options or environment variables) is refused.
    force_cudnn_sdpa=_env_flag("ZOLVANE_INDUCTOR_FORCE_CUDNN_SDPA", False),
    force_triton_sdpa=_env_flag("ZOLVANE_INDUCTOR_FORCE_TRITON_SDPA", False),
    # cuBLASLt heuristic candidates of the scaled-linear lowering under max autotune.
    max_autotune_cublaslt_algos=2,
    # Offer Triton linear templates for fp8 scaled linears.
    fp8_linear_use_triton_template=False,
)

# Code generation of zolvane's Triton templates.
triton = _Section(
    "triton",
    # float16 attention may accumulate in float16 (faster, less exact).
    fuse_attention_allow_fp16_reduction=_env_flag("ZOLVANE_TRITON_FUSE_ATTENTION_ALLOW_FP16_REDUCTION", False),
    # Templates may use flush-to-zero and approximate PTX forms on the GPU.
    enable_fast_math=_env_flag("ZOLVANE_TRITON_ENABLE_FAST_MATH", False),
)

# Native CUDA candidates of the GEMM lowerings.
cuda = _Section(
    "cuda",
    disable=_env_flag("ZOLVANE_CUDA_DISABLE", False),
    optimize_lowp_gemm=_env_flag("ZOLVANE_CUDA_OPTIMIZE_LOWP_GEMM", True),
    optimize_scaled_gemm=_env_flag("ZOLVANE_CUDA_OPTIMIZE_SCALED_GEMM", True),
)

_SECTIONS = {"pre_aot": pre_aot, "overrides": overrides, "inductor": inductor, "triton": triton, "cuda": cuda}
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


def _all_keys():
    keys = list(_TOP_LEVEL)
    for section_name, section in _SECTIONS.items():
        keys += [f"{section_name}.{name}" for name in section._values]
    return keys


def accepted_types(default: Any):
    """(types, their description) that a setting whose default is ``default``
    takes: a flag takes only True or False (a string such as "false" is refused),
    None stands for a flag that may also be left unset."""
    if default is None:
        return (bool, type(None)), "True, False or None"
    if isinstance(default, bool):
        return (bool,), "True or False"
    if isinstance(default, float):
        return (float, int), "a number"
    name = type(default).__name__
    return (type(default),), ("an " if name[0] in "aeiou" else "a ") + name


def check_type(key: str, value: Any, default: Any) -> None:
    """Refuses a value for the option ``key`` that is not of its default's type,
    naming the key and what it takes."""
    types, accepted = accepted_types(default)
    if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
        raise TypeError(f"zolvane option {key!r} takes {accepted}, got {value!r} ({type(value).__name__})")


# Every setting's default, as the module defines it (before anything patches it).
_DEFAULTS = {key: get(key) for key in _all_keys()}

# The counts among the settings: (least, most, what they count).
_RANGES = {
    # The native op indexes cuBLASLt's heuristic results from 0 to 1023.
    "inductor.max_autotune_cublaslt_algos": (0, 1024, "cuBLASLt heuristic results tried per scaled linear"),
}


def check_value(key: str, value: Any) -> None:
    """Refuses a value for the option ``key`` of the wrong type (TypeError) or,
    for a count, out of its range (ValueError)."""
    check_type(key, value, _DEFAULTS[key])
    if key in _RANGES:
        least, most, counted = _RANGES[key]
        if not least <= value <= most:
            raise ValueError(f"zolvane option {key!r} takes an int from {least} to {most} ({counted}), got {value!r}")


def known_keys():
    return list(_DEFAULTS)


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


def origin(key: str) -> str:
    """Where setting ``key`` got its current value, for messages: the environment
    variable that gave it at import, or else the setting itself."""
    read = _FROM_ENVIRONMENT.get(key)
    if read is not None and (read.text or "").strip() and get(key) == read.value:
        return f"the environment variable {read.name}={read.text}"
    return f"the setting fx_config.{key}"


def snapshot() -> str:
    """Every driver setting as it stands, as one deterministic string (for cache keys)."""
    values = [(name, repr(globals()[name])) for name in _TOP_LEVEL]
    for section_name, section in sorted(_SECTIONS.items()):
        values += [(f"{section_name}.{k}", repr(v)) for k, v in sorted(section._values.items())]
    return repr(values)
