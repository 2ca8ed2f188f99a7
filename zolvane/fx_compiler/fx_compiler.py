"""zolvane's FX compiler driver: turns one TorchDynamo graph into compiled code.

``compile_fx`` folds the mode and options into one settings dictionary, applies
the driver settings (``fx_config``) and Inductor settings they name for the
duration of the compile, and compiles the graph with TorchInductor.
"""
import contextlib
import unittest.mock
from typing import Any, Callable, Dict, List, Optional, Tuple

import torch

from zolvane.inductor.extensions import zolvane_inductor_extensions
from zolvane.utils import compat
from zolvane.utils.logging import logger

from . import config as fx_config
from .inductor_settings import get_inductor_config, inductor_settings

# Named groups of options.  Keys are dotted: "inductor.<inductor config key>" goes
# to TorchInductor, every other key is a driver setting of fx_config.
COMPILE_MODES: Dict[str, Dict[str, Any]] = {
    # Plain Inductor compilation.
    "O1": {},
    # Fast convolution algorithm search and TF32 matmuls/convolutions around
    # compiled code.
    "O2": {
        "overrides.conv_benchmark": True,
        "overrides.conv_allow_tf32": True,
        "overrides.matmul_allow_tf32": True,
    },
    # O2 plus reduced-precision reductions and fast fp8 accumulation.
    "O3": {
        "overrides.conv_benchmark": True,
        "overrides.conv_allow_tf32": True,
        "overrides.matmul_allow_tf32": True,
        "overrides.matmul_allow_fp16_reduction": True,
        "overrides.matmul_allow_bf16_reduction": True,
        "gemm_use_fast_accum": True,
    },
}

# Read by torch.compile itself (zolvane_compile passes it as `dynamic`), not an
# Inductor setting.
_DYNAMIC_KEY = "inductor.dynamic"


def check_dynamic_option(entry: str, argument: Optional[bool], option: Any, option_read: bool) -> None:
    """Refuses the option "inductor.dynamic" (True or False) where the dynamic
    argument ``entry`` got contradicts it, or where ``entry`` does not read the
    option (torch.compile settles dynamic shapes before its backend sees a
    graph) and it got another ``dynamic``; both entries name a conflict alike."""
    if not isinstance(option, bool) or argument is option:
        return
    if argument is not None:
        raise ValueError(f"{entry} got dynamic={argument!r} and the option {_DYNAMIC_KEY!r}: {option!r}, which "
                         f"disagree; pass dynamic= alone, or the same value to both")
    if not option_read:
        raise ValueError(f"{entry} got dynamic=None and the option {_DYNAMIC_KEY!r}: {option!r}, which it does not "
                         f"read (it settles dynamic shapes before its backend sees a graph); pass dynamic={option!r} "
                         f"to {entry}, or compile with zolvane_compile, which reads the option")


def apply_mode(config: Dict[str, Any], mode: Optional[str], model=None) -> None:
    """Fills ``config`` in place with the options of the named mode (None: none)."""
    if mode is None:
        return
    if not isinstance(mode, str):
        raise TypeError(f"zolvane compile mode (argument 'mode') takes one of {sorted(COMPILE_MODES)} or None, "
                        f"got {mode!r} ({type(mode).__name__})")
    try:
        options = COMPILE_MODES[mode]
    except KeyError:
        raise ValueError(f"Unknown zolvane compile mode {mode!r} (argument 'mode'); expected one of "
                         f"{sorted(COMPILE_MODES)} or None") from None
    config.update(options)


def apply_options(config: Dict[str, Any], options: Optional[Dict[str, Any]]) -> None:
    """Merges the caller's options into ``config`` in place, overriding the mode.
    Every key and value is checked first: an unknown key is a ValueError, a value
    of the wrong type a TypeError, each naming the key and what it takes."""
    if options is not None:
        if not isinstance(options, dict):
            raise TypeError(f"options must be a dict or None, got {type(options).__name__}")
        for key, value in options.items():
            check_option(key, value)
        config.update(options)
    check_together(config, options)


_UNKNOWN = object()


def _inductor_default(name: str):
    """The default of Inductor's setting ``name`` (dotted for nested ones), or
    _UNKNOWN."""
    registry = getattr(torch._inductor.config, "_config", None)
    if registry is None:  # a release without the registry: the current values
        return torch._inductor.config.get_config_copy().get(name, _UNKNOWN)
    entry = registry.get(name)
    return _UNKNOWN if entry is None else entry.default


def check_option(key: Any, value: Any) -> None:
    """Refuses an unknown option key, or a value of the wrong type for it."""
    if not isinstance(key, str):
        raise TypeError(f"option keys must be strings, got {key!r}")
    if key == _DYNAMIC_KEY:
        fx_config.check_type(key, value, None)
    elif fx_config.is_known(key):
        fx_config.check_value(key, value)
    elif key.startswith("inductor.") and (default := _inductor_default(key[len("inductor."):])) is not _UNKNOWN:
        if isinstance(default, (bool, int, float, str)):  # None or a structure: Inductor's to check
            fx_config.check_type(key, value, default)
    else:
        raise ValueError(f"Unknown zolvane option {key!r}; zolvane's options are {fx_config.known_keys()}, "
                         f"{_DYNAMIC_KEY!r} and \"inductor.<name>\" for an Inductor setting <name>")


# At most one kind of attention kernel can be forced.
_EXCLUSIVE_KEYS = ("inductor.force_cudnn_sdpa", "inductor.force_triton_sdpa")


def check_together(config: Dict[str, Any], options: Optional[Dict[str, Any]] = None) -> None:
    """Refuses settings that contradict each other: the options in ``config`` (the
    mode's, overridden by ``options``), and the driver's settings as they stand
    for keys it leaves out (an environment variable may have set them); the
    error says where each value came from."""
    if all(config.get(key, fx_config.get(key)) for key in _EXCLUSIVE_KEYS):
        origins = ", ".join(f"{key!r} from {_option_origin(key, config, options)}" for key in _EXCLUSIVE_KEYS)
        raise ValueError(f"zolvane options {_EXCLUSIVE_KEYS[0]!r} and {_EXCLUSIVE_KEYS[1]!r} are both True; at most "
                         f"one kind of attention kernel can be forced ({origins})")


def _option_origin(key: str, config: Dict[str, Any], options: Optional[Dict[str, Any]]) -> str:
    if options is not None and key in options:
        return "the options"
    if key in config:
        return "the compile mode"
    return fx_config.origin(key)


def split_options(options: Optional[Dict[str, Any]]) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Splits folded options into (driver settings, Inductor config patches);
    unknown keys are a ValueError."""
    driver: Dict[str, Any] = {}
    inductor: Dict[str, Any] = {}
    for key, value in (options or {}).items():
        check_option(key, value)
        if key == _DYNAMIC_KEY:
            continue
        # zolvane's own "inductor." settings (its lowerings) come before Inductor's.
        if fx_config.is_known(key):
            driver[key] = value
        else:
            inductor[key[len("inductor."):]] = value
    return driver, inductor


def _inductor_compile_inner(gm: torch.fx.GraphModule, example_inputs: List[Any], *, is_inference: bool = False,
                            is_backward: bool = False):
    """The driver's graph compiler: Inductor's inner compile under the driver's
    Inductor settings, told what the graph is, as Inductor's own backend tells it
    (an inference graph gets the passes and code of one: nodes reordered for
    locality before fusion, inference memory planning and layout choices, and
    Inductor's freezing when its ``freezing`` setting is on).  With
    ``fx_config.graph_cache`` off, or for a graph calling an operator Inductor's
    key knows by name only, Inductor's own graph cache is bypassed as well."""
    from torch._guards import detect_fake_mode
    from torch._inductor.compile_fx import compile_fx_inner

    from .compile_cache.utils import fake_example_inputs

    fake_inputs = fake_example_inputs(example_inputs)
    _, inductor_config_patch = get_inductor_config()
    with inductor_config_patch, contextlib.ExitStack() as stack:
        if not _graph_caches_apply(gm):
            stack.enter_context(torch._inductor.config.patch(fx_graph_cache=False))
        # Inductor's inner compile refuses random ops its joint-graph passes
        # have not rewritten; the graphs of every road here skip those passes.
        fake_mode = detect_fake_mode(fake_inputs) or torch._subclasses.FakeTensorMode(allow_non_fake_inputs=True)
        compat.replace_random_ops(gm, fake_mode)
        kwargs = {}
        if is_inference and torch._inductor.config.freezing and not torch.is_grad_enabled():
            gm, kwargs["layout_opt"] = compat.freeze_inference_graph(gm, fake_inputs)
            # Constants of a frozen graph are real tensors.
            stack.enter_context(unittest.mock.patch.object(fake_mode, "allow_non_fake_inputs", True))
        return compile_fx_inner(gm, fake_inputs, is_inference=is_inference, is_backward=is_backward, **kwargs)


def _graph_caches_apply(gm: torch.fx.GraphModule) -> bool:
    """Whether compiled code of ``gm`` may be kept and served by graph caches: the
    driver's setting, and no call whose code those caches key by its name only
    (an operator a user defines with ``torch.library``: its body or fake kernel
    may change under one name)."""
    from .compile_cache.capturestore import uncovered_call

    if not fx_config.graph_cache:
        return False
    call = uncovered_call(gm)
    if call is not None:
        logger.debug(f"graph caches bypassed: the graph calls {call}, whose code their keys cannot stand for")
        return False
    return True


def _inductor_compile_inference(gm: torch.fx.GraphModule, example_inputs: List[Any]):
    """The driver's graph compiler for a graph it captured: an inference graph."""
    return _inductor_compile_inner(gm, example_inputs, is_inference=True)


def _positional_call(compiled: Callable) -> Callable:
    """TorchDynamo calls compiled code with positional inputs; Inductor's code
    takes them boxed in one list."""
    def run(*args):
        return compiled(list(args))

    return run


def _unflatten_outputs(compiled: Callable, spec) -> Callable:
    from torch.utils import _pytree as pytree

    def run(*args):
        return pytree.tree_unflatten(list(compiled(*args)), spec)

    return run


def _graph_returning_tuple(gm: torch.fx.GraphModule):
    """Inductor compiles only graphs that return a tuple or list (as TorchDynamo's
    do).  Other graphs get a copy returning their flattened outputs, and the tree
    to rebuild the caller's structure (None when nothing was changed)."""
    from torch.utils import _pytree as pytree

    output = next(node for node in reversed(gm.graph.nodes) if node.op == "output")
    if isinstance(output.args[0], (tuple, list)):
        return gm, None
    graph = torch.fx.Graph()
    result = graph.graph_copy(gm.graph, {})
    flat, spec = pytree.tree_flatten(result)
    graph.output(tuple(flat))
    return torch.fx.GraphModule(gm, graph), spec


@contextlib.contextmanager
def _graph_settings(driver_settings: Dict[str, Any], inductor_patches: Dict[str, Any]):
    """The driver settings and Inductor settings of one graph, for the duration of
    its compile."""
    with inductor_settings(inductor_patches), fx_config.patch(driver_settings):
        yield


@contextlib.contextmanager
def _lowering():
    """What capturing and compiling a graph needs on top of its settings:
    zolvane's Inductor extensions in force (their first use imports the lowering
    modules, and with them much of Inductor) and, as in Inductor's own compile, the
    Python dispatcher: lowering a graph with symbolic sizes re-runs meta kernels
    whose inner ATen calls need the Python-registered kernels that handle symbolic
    sizes."""
    with zolvane_inductor_extensions(), compat.python_dispatcher():
        yield


def _capture_store_key(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> Optional[str]:
    """The on-disk capture store's key of a TorchDynamo graph, or None when the graph
    does not take that road: the graph cache is off, the graph is dumped (a hit would
    skip the dump), it would go to aot_autograd (inputs needing grad), or its shapes
    are symbolic (Inductor adds guards while capturing and compiling those)."""
    from .compile_cache import capturestore
    from .utils import shapes_are_static

    if not fx_config.graph_cache or fx_config.dump_graph:
        return None
    if torch.is_grad_enabled() and any(isinstance(x, torch.Tensor) and x.requires_grad for x in example_inputs):
        return None
    recorded = [node.meta.get("example_value") for node in gm.graph.nodes if node.op == "placeholder"]
    if not shapes_are_static(gm, list(example_inputs) + recorded):
        return None
    return capturestore.capture_key(gm, example_inputs)


def _store_key(capture_key: str) -> str:
    """The in-process compiled-graph store's key of the graph under ``capture_key``,
    which covers everything that store's own key would."""
    return "z" + capture_key[1:]


def _compile_captured(captured: torch.fx.GraphModule, example_inputs: List[Any], static: bool,
                      driver_settings: Dict[str, Any], capture_key: Optional[str]) -> Callable:
    """Inductor's code for a captured graph: through the compiled-graph cache when
    its shapes are static, else compiled directly (Inductor adds shape guards while
    it compiles a dynamic graph; a hit in the in-process store would skip them,
    while Inductor's own graph cache reinstalls them on a hit).  With a capture
    store key, the capture store notes where Inductor's cache keeps the code."""
    from .compile_cache import capturestore
    from .compile_cache.artifactstore import get_or_build_compiled_fn

    if static and _graph_caches_apply(captured):
        compiled = get_or_build_compiled_fn(captured, example_inputs, dict(driver_settings),
                                            _inductor_compile_inference,
                                            key=_store_key(capture_key) if capture_key else None)
        if capture_key:
            capturestore.note_compiled(capture_key, compat.fx_graph_key_of(compiled))
        return _positional_call(compiled)
    return _positional_call(_inductor_compile_inference(captured, example_inputs))


def _load_compiled(key: str, example_inputs: List[Any]) -> Optional[Callable]:
    """The code compiled earlier for the graph under capture store key ``key``,
    without capturing or compiling anything: from the in-process store, else from
    Inductor's FX graph cache where the capture store's entry says it is; None
    when neither has it."""
    from zolvane.inductor.extensions import load_extern_kernels

    from .compile_cache import artifactstore, capturestore

    store_key = _store_key(key)
    compiled = artifactstore.load_compiled_fn(store_key, example_inputs)
    if compiled is None:
        load_extern_kernels()  # the compiled code may call them
        loaded = capturestore.load_compiled(key, example_inputs)
        if loaded is None:
            return None
        logger.debug(f"capture store: compiled code of {key} loaded from Inductor's FX graph cache")
        compiled = artifactstore.keep_compiled_fn(store_key, loaded, example_inputs)
    return _positional_call(compiled)


def _compile_stored_capture(key: str, example_inputs: List[Any], driver_settings: Dict[str, Any]):
    """The compiled code of the capture stored under ``key``, or None when there is
    none or it fails to compile (the entry is then discarded)."""
    from .compile_cache import capturestore
    from .utils import is_dynamo_control_flow, shapes_are_static

    captured = capturestore.load_capture(key, example_inputs)
    if captured is None:
        return None
    logger.debug(f"capture store hit for key {key}")
    try:
        return _compile_captured(captured, example_inputs, shapes_are_static(captured, example_inputs),
                                 driver_settings, key)
    except Exception as e:
        if is_dynamo_control_flow(e):
            raise
        capturestore.discard_capture(key, f"its graph failed to compile: {type(e).__name__}: {e}")
        return None


def _capture_and_compile(gm: torch.fx.GraphModule, example_inputs: List[Any], key: Optional[str],
                         driver_settings: Dict[str, Any], graph_compiler: Callable) -> Callable:
    """A cold start: the graph stored under ``key`` when there is one, else a fresh
    capture (stored when it has static shapes), compiled by Inductor."""
    from .compile_cache import capturestore
    from .graphgrab import graphgrab, lower_to_post_dispatch
    from .utils import shapes_are_static

    compat.warm_compile_workers()  # they start while the graph is captured
    with _lowering():
        compiled = _compile_stored_capture(key, example_inputs, driver_settings) if key else None
        if compiled is not None:
            return compiled
        compiled, captured = graphgrab(gm, example_inputs, graph_compiler)
        if not captured:
            return compiled
        if fx_config.pre_dispatch:
            compiled = lower_to_post_dispatch(compiled, example_inputs)
        static = shapes_are_static(compiled, example_inputs)
        if static and key:
            capturestore.save_capture(key, compiled)
        return _compile_captured(compiled, example_inputs, static, driver_settings, key)


def compile_fx(gm: torch.fx.GraphModule, example_inputs: List[Any], mode: Optional[str] = None,
               options: Optional[Dict[str, Any]] = None):
    """Compiles one captured graph and returns the compiled callable.

    A warm start loads the code compiled earlier for the same graph and settings.
    Otherwise the graph is captured (inference graph by export, or aot_autograd when
    inputs need grad) and compiled with Inductor through the compiled-graph cache.
    Every call of the result runs under the configured torch flag overrides."""
    from .overrides import save_overrides, with_override_torch_env

    config: Dict[str, Any] = {}
    apply_mode(config, mode)
    apply_options(config, options)
    driver_settings, inductor_patches = split_options(config)

    def graph_compiler(gm: torch.fx.GraphModule, inputs: List[Any], **graph_kind):
        # aot_autograd compiles the backward graph at the first backward call,
        # after compile_fx has returned: settings are applied again there.
        with _graph_settings(driver_settings, inductor_patches), _lowering():
            return _inductor_compile_inner(gm, inputs, **graph_kind)

    with _graph_settings(driver_settings, inductor_patches):
        overrides = save_overrides()
        gm, output_spec = _graph_returning_tuple(gm)
        key = _capture_store_key(gm, example_inputs)
        compiled = _load_compiled(key, example_inputs) if key else None
        if compiled is None:
            compiled = _capture_and_compile(gm, example_inputs, key, driver_settings, graph_compiler)
        if output_spec is not None:
            compiled = _unflatten_outputs(compiled, output_spec)
        return with_override_torch_env(overrides)(compiled)
