"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""

import torch

# ---- torch._scaled_mm -------------------------------------------------------
# Since torch 2.5 the scales are required float32 tensors (one element for
# tensor-wise scaling) and the op returns the product alone (earlier: optional
# keyword scales and an (output, amax) pair).  Callers get the product either way.
from packaging.version import Version as _Version

_SCALED_MM_RETURNS_PAIR = _Version(torch.__version__.split("+")[0]) < _Version("2.5.0")


def _scaled_mm_scale(scale, like: torch.Tensor) -> torch.Tensor:
    if scale is None:
        return torch.ones(1, dtype=torch.float32, device=like.device)
    return scale if scale.dtype == torch.float32 else scale.to(torch.float32)


def scaled_mm(mat1, mat2, *, scale_a=None, scale_b=None, bias=None, out_dtype=None, scale_result=None,
              use_fast_accum=False) -> torch.Tensor:
    """``mat1 @ mat2`` of fp8 operands (``mat1`` row-major, ``mat2`` column-major),
    each scaled by its dequantization scale (a missing scale is 1), plus ``bias``,
    in ``out_dtype`` (default: the operands' dtype)."""
    if mat1.shape[1] == 0:
        # torch's CPU kernel leaves the product of an empty reduction
        # uninitialised; it is 0 (plus the bias) whatever the scales.
        dtype = out_dtype if out_dtype is not None else mat1.dtype
        result = torch.zeros(mat1.shape[0], mat2.shape[1], dtype=dtype, device=mat1.device)
        return result if bias is None else (result + bias).to(dtype)
    if scale_result is not None:
        scale_result = _scaled_mm_scale(scale_result, mat1)
    result = torch._scaled_mm(mat1, mat2, _scaled_mm_scale(scale_a, mat1), _scaled_mm_scale(scale_b, mat1),
                              bias=bias, scale_result=scale_result, out_dtype=out_dtype,
                              use_fast_accum=use_fast_accum)
    return result[0] if _SCALED_MM_RETURNS_PAIR else result


# --- Triton kernel support: TF32 switch, autotuner timing, JIT cache keys --------
import hashlib as _hashlib
import inspect as _inspect


def cuda_matmul_allows_tf32() -> bool:
    """Whether float32 matmuls may run in TF32.  Recent torch keeps this in
    ``torch.backends.cuda.matmul.fp32_precision`` ("tf32", "ieee" or "none", the
    last deferring to the legacy flag); older releases only have ``allow_tf32``."""
    import torch

    matmul = torch.backends.cuda.matmul
    precision = getattr(matmul, "fp32_precision", None)
    if precision == "tf32":
        return True
    if precision == "ieee":
        return False
    return bool(matmul.allow_tf32)


# Triton's autotuner once took explicit ``warmup``/``rep`` counts (25 and 100 by
# default); it now warns about them and picks its benchmarker from the driver.
_LEGACY_AUTOTUNE_WARMUP = 25
_LEGACY_AUTOTUNE_REP = 100


def autotuner_timing_args(warmup, rep, use_cuda_graph):
    """``(warmup, rep, use_cuda_graph)`` to hand to ``Autotuner.__init__``: the old
    defaults become None so that the pinned Triton uses its own benchmarker
    silently; anything else passes unchanged (and gets Triton's legacy path)."""
    if warmup == _LEGACY_AUTOTUNE_WARMUP and rep == _LEGACY_AUTOTUNE_REP and not use_cuda_graph:
        return None, None, False
    return warmup, rep, use_cuda_graph


def jit_cache_key(fn) -> str:
    """The cache key of a Triton JIT function or of a wrapper that carries one.
    Under the interpreter ``triton.jit`` gives an ``InterpretedFunction``, which has
    no ``cache_key``: its key is the SHA-256 of the function's source, so autotune
    files are still named after the code.  Anything else without the attribute
    raises AttributeError."""
    try:
        return fn.cache_key
    except AttributeError:
        from triton.runtime.interpreter import InterpretedFunction

        if not isinstance(fn, InterpretedFunction):
            raise
        return _hashlib.sha256(_inspect.getsource(fn.fn).encode("utf-8")).hexdigest()

# ---------------------------------------------------------------------------
# TF32 switches.  Recent torch keeps, per backend, a legacy setting (matmul:
# `float32_matmul_precision`; cuDNN: `allow_tf32`) and `fp32_precision` strings
# ("tf32", "ieee", "none").  A legacy write sets both; a string write sets only
# the string; a legacy read raises RuntimeError ("mix of the legacy and new APIs")
# when the two disagree.  So a switch is applied through the legacy setter (the
# native ops read the legacy form, and must not see a mix the caller did not
# make), or through the strings when the caller's state is mixed already, and
# restored exactly: legacy setting first (when it could be read), then strings.
# ---------------------------------------------------------------------------
import dataclasses as _dataclasses

import torch as _torch


@_dataclasses.dataclass(frozen=True)
class _Tf32Switch:
    read_legacy: object
    write_legacy: object  # puts a value read by read_legacy back
    turn_legacy: object  # the legacy boolean setter
    # (backend, op) of each precision string the switch turns when the caller's
    # state is mixed; read and written through torch's own accessors (the
    # attribute forms cost a Python lookup each, on every compiled call).
    turned: tuple
    # (backend, op) of every precision string that turning or putting back the
    # legacy setting writes: `set_float32_matmul_precision` writes the mkldnn
    # matmul string as well.  Only per-op strings: writing a backend's "all"
    # string rewrites its per-op strings too.
    saved: tuple


_TF32_SWITCHES = {
    "backends.cuda.matmul.allow_tf32": _Tf32Switch(
        lambda: _torch.get_float32_matmul_precision(),
        lambda value: _torch.set_float32_matmul_precision(value),
        lambda enabled: _torch._C._set_cublas_allow_tf32(enabled),
        (("cuda", "matmul"),),
        (("cuda", "matmul"), ("mkldnn", "matmul")),
    ),
    "backends.cudnn.allow_tf32": _Tf32Switch(
        lambda: _torch._C._get_cudnn_allow_tf32(),
        lambda value: _torch._C._set_cudnn_allow_tf32(value),
        lambda enabled: _torch._C._set_cudnn_allow_tf32(enabled),
        (("cuda", "conv"), ("cuda", "rnn")),
        (("cuda", "conv"), ("cuda", "rnn")),
    ),
}

_PRECISION_STRINGS = hasattr(_torch._C, "_get_fp32_precision_getter")
if _PRECISION_STRINGS:
    _get_precision = _torch._C._get_fp32_precision_getter
    _set_precision = _torch._C._set_fp32_precision_setter


@_dataclasses.dataclass(frozen=True)
class Tf32Snapshot:
    """The whole state behind one TF32 switch: its legacy setting (None when the
    state was mixed and it could not be read) and its precision strings."""

    path: str
    legacy: object
    strings: tuple

    def __str__(self) -> str:
        return f"{self.legacy} {'/'.join(self.strings)}"


def is_tf32_switch(path: str) -> bool:
    """Whether the torch attribute ``path`` is a TF32 switch that torch keeps in
    two APIs (then turn it with ``tf32_apply`` and put it back with
    ``tf32_restore``)."""
    return _PRECISION_STRINGS and path in _TF32_SWITCHES


def _legacy_or_none(switch):
    try:
        return switch.read_legacy()
    except RuntimeError:  # the caller's state mixes the two APIs
        return None


def tf32_snapshot(path: str) -> Tf32Snapshot:
    switch = _TF32_SWITCHES[path]
    return Tf32Snapshot(path, _legacy_or_none(switch), tuple(_get_precision(b, op) for b, op in switch.saved))


def tf32_apply(path: str, enabled: bool) -> Tf32Snapshot:
    """Turns the switch on or off and returns the state it replaced."""
    snapshot = tf32_snapshot(path)
    switch = _TF32_SWITCHES[path]
    if snapshot.legacy is not None:
        switch.turn_legacy(enabled)
    else:
        value = "tf32" if enabled else "ieee"
        for backend, op in switch.turned:
            _set_precision(backend, op, value)
    return snapshot


def tf32_restore(snapshot: Tf32Snapshot) -> None:
    switch = _TF32_SWITCHES[snapshot.path]
    if snapshot.legacy is not None:
        switch.write_legacy(snapshot.legacy)
    for (backend, op), value in zip(switch.saved, snapshot.strings):
        _set_precision(backend, op, value)


# ---------------------------------------------------------------------------
# Inductor's FX graph key: `compiled_fx_graph_hash(gm, example_inputs, fx_kwargs,
# inputs_to_check)` since 2.5 (earlier without `inputs_to_check`).
# ---------------------------------------------------------------------------
def compiled_fx_graph_hash(gm, example_inputs, fx_kwargs):
    import inspect

    from torch._inductor import codecache

    fn = codecache.compiled_fx_graph_hash
    if "inputs_to_check" in inspect.signature(fn).parameters:
        return fn(gm, example_inputs, fx_kwargs, ())
    return fn(gm, example_inputs, fx_kwargs)


# Inductor's on-disk cache directory (`torch._inductor.runtime.cache_dir_utils`
# since 2.5, `torch._inductor.utils` before).
def inductor_cache_dir() -> str:
    try:
        from torch._inductor.runtime.cache_dir_utils import cache_dir
    except ImportError:
        from torch._inductor.utils import cache_dir
    return cache_dir()


# The keyword arguments that `compile_fx_inner` fills in by default, but for the
# kind of graph (an inference graph, or a training forward); part of Inductor's
# graph key.
def default_compile_fx_kwargs(is_inference: bool = False):
    return dict(
        cudagraphs=None,
        static_input_idxs=(),
        is_backward=False,
        graph_id=None,
        cpp_wrapper=False,
        fx_wrapper=False,
        is_inference=is_inference,
        boxed_forward_device_index=None,
        layout_opt=None,
        extern_node_serializer=None,
    )


def warm_compile_workers() -> None:
    """Starts Inductor's pool of compile worker processes (when it uses one), as
    Inductor's own backend does at the start of a compile: the workers take seconds
    to start, and kernels compile in the main process until they are up."""
    from torch._inductor.async_compile import maybe_warm_pool

    maybe_warm_pool()


def inductor_context_key() -> str:
    """Inductor's FX graph key of an inference graph that computes nothing: what its
    keys of inference graphs hold besides the graph and its inputs (the torch code,
    the compiler, the GPU, Inductor's settings, custom passes, determinism and
    matmul flags).  Raises when Inductor would not cache under the current
    settings."""
    graph = torch.fx.Graph()
    graph.output(())
    key, _ = compiled_fx_graph_hash(torch.fx.GraphModule(torch.nn.Module(), graph), [],
                                    default_compile_fx_kwargs(is_inference=True))
    return key


def fx_graph_cache_on() -> bool:
    """Whether Inductor reads and writes its local FX graph cache."""
    from torch._inductor import config

    return bool(config.fx_graph_cache) and not config.force_disable_caches


_FX_GRAPH_KEY_CHARS = frozenset("abcdefghijklmnopqrstuvwxyz0123456789")


def load_compiled_fx_graph(key: str, example_inputs):
    """The inference graph Inductor compiled and stored in its local FX graph cache
    under ``key`` (the key it gave the graph then), made ready to run for
    ``example_inputs`` as Inductor's own cache hit does; None when the cache does not
    hold it, or holds it with shape guards.  Runs inside a TorchDynamo compile (its
    tracing context)."""
    from torch._inductor import config
    from torch._inductor.codecache import FxGraphCache
    from torch._inductor.output_code import CompiledFxGraphConstants
    from torch._inductor.utils import BoxedBool

    # The key names a directory of the cache: letters and digits only.
    if not (isinstance(key, str) and 8 <= len(key) <= 128 and set(key) <= _FX_GRAPH_KEY_CHARS):
        raise ValueError(f"{key!r} is not an FX graph key")
    if not fx_graph_cache_on() or FxGraphCache._get_shape_env() is None:
        return None
    torch._inductor.async_compile.CompiledTritonKernels.cache_clear()
    constants = CompiledFxGraphConstants()
    graph, _ = FxGraphCache.load_with_key(key, [], example_inputs, local=True, remote_cache=None, is_backward=False,
                                          constants=constants, evaluate_guards=lambda guards, hints: not guards)
    if graph is None:
        return None
    kwargs = default_compile_fx_kwargs(is_inference=True)
    kwargs["cudagraphs"] = BoxedBool(config.triton.cudagraphs)
    graph.post_compile(example_inputs, constants, kwargs)
    policy = getattr(config, "cudagraph_policy", None)
    return graph if policy is None else policy.wrap_output(graph)


def fx_graph_key_of(compiled):
    """The FX graph cache key Inductor gave a graph it compiled (or loaded), or None
    (caching was bypassed)."""
    return getattr(compiled, "_fx_graph_cache_key", None)


# ---------------------------------------------------------------------------
# Compiled autograd's off switch: `torch._dynamo.compiled_autograd.disable()`
# became the private `_disable()`.
# ---------------------------------------------------------------------------
def compiled_autograd_disable():
    """A context manager that turns compiled autograd off for its block."""
    from torch._dynamo import compiled_autograd

    switch = getattr(compiled_autograd, "disable", None) or getattr(compiled_autograd, "_disable")
    return switch()


# ---------------------------------------------------------------------------
# aot_autograd turns Python float inputs (which TorchDynamo passes as 0-d tensors
# read with `.item()`) back into tensor arithmetic on its inference road, in
# `torch.fx.passes._tensorify_python_scalars`; an exported graph needs the same.
# ---------------------------------------------------------------------------
def tensorify_python_scalars(gm) -> None:
    from torch._guards import detect_fake_mode

    try:
        from torch.fx.passes._tensorify_python_scalars import tensorify_python_scalars as run_pass
    except ImportError:  # torch without the pass keeps float inputs specialized
        return
    fake_mode = detect_fake_mode()
    if fake_mode is not None and fake_mode.shape_env is not None:
        run_pass(gm, fake_mode.shape_env, fake_mode)


# ---------------------------------------------------------------------------
# TorchDynamo writes vmap (e.g. the block-mask construction of flex_attention) as
# explicit increment/decrement-nesting calls in the graph; a trace that fails in
# between leaves a functorch layer pushed, and every later trace then fails.
# TorchDynamo undoes the stack the same way after a frame.
# ---------------------------------------------------------------------------
import contextlib as _contextlib


@_contextlib.contextmanager
def functorch_layers_restored_on_error():
    functorch = _torch._C._functorch
    depth = functorch.get_dynamic_layer_stack_depth()
    try:
        yield
    except BaseException:
        functorch.pop_dynamic_layer_stack_and_undo_to_depth(depth)
        raise


# ---------------------------------------------------------------------------
# A recompile limit of one torch.compile result alone: `torch.compile(...,
# recompile_limit=)` (recent torch).  Older torch has only the global setting,
# which is left alone.
# ---------------------------------------------------------------------------
def _compile_takes_recompile_limit() -> bool:
    import inspect

    return "recompile_limit" in inspect.signature(_torch.compile).parameters


_COMPILE_TAKES_RECOMPILE_LIMIT = _compile_takes_recompile_limit()


def unlimited_recompiles() -> dict:
    """Keywords for torch.compile that lift the recompile limit for that compile
    only; TorchDynamo's accumulated limit still bounds runaway recompiles."""
    import sys

    return {"recompile_limit": sys.maxsize} if _COMPILE_TAKES_RECOMPILE_LIMIT else {}


# ---------------------------------------------------------------------------
# torch.compile's `dynamic` reaches TorchDynamo only as its settings, patched
# while the compiled code runs and its graphs are compiled
# (`torch._dynamo.eval_frame.make_set_enable_dynamic`): a backend is never
# given the argument itself.
# ---------------------------------------------------------------------------
def dynamo_dynamic_setting():
    """The dynamic-shape setting TorchDynamo traces under now: True (sizes
    dynamic from the first trace), False (always specialized) or None
    (specialized, dynamic once a size changes)."""
    config = _torch._dynamo.config
    if not config.assume_static_by_default:
        return True
    if not config.automatic_dynamic_shapes:
        return False
    return None


# --- Triton interpreter switch ------------------------------------------------------
def triton_interpreter_on() -> bool:
    """True when Triton runs kernels in its interpreter (TRITON_INTERPRET=1).
    Recent Triton reads the switch through its knobs; older releases read the
    environment directly."""
    try:
        from triton import knobs as _knobs

        return bool(_knobs.runtime.interpret)
    except (ImportError, AttributeError):
        import os as _os

        return _os.environ.get("TRITON_INTERPRET", "0") == "1"


def triton_target() -> str:
    """The target Triton compiles for: "interpreter" under its interpreter, else
    "backend:arch:warp_size" of the current device (which asking starts the
    device's driver, so only ask once a launch needs it)."""
    if triton_interpreter_on():
        return "interpreter"
    from triton.runtime.driver import driver

    target = driver.active.get_current_target()
    return f"{target.backend}:{target.arch}:{target.warp_size}"


def triton_driver_found() -> bool:
    """Whether Triton has a driver to launch on: a GPU's (or one installed in
    its place); without one, Triton's launcher fails with "0 active drivers"."""
    from triton.runtime.driver import driver

    try:
        driver.active
    except RuntimeError:
        return False
    return True


# ---------------------------------------------------------------------------
# The import header of Inductor's generated Triton kernels.  Up to about torch
# 2.5 it came from a module function `gen_common_triton_imports` that both
# `codegen.triton` and `select_algorithm` (templates) call through their module
# attribute; since then it is a class method of `TritonKernel`, which the
# template, combo and user-kernel code generators reach through that class or
# its subclasses.
# ---------------------------------------------------------------------------
def triton_import_header_sites():
    """Where to hook the header: ``(sites, missing)``.  ``sites`` is a list of
    ``(owner, attribute, as_classmethod)``; when this torch has no hook,
    ``sites`` is empty and ``missing`` names the first module that lacks the
    function ("codegen_triton" or "select_algorithm")."""
    from torch._inductor import select_algorithm
    from torch._inductor.codegen import triton as codegen_triton

    name = "gen_common_triton_imports"
    kernel_cls = getattr(codegen_triton, "TritonKernel", None)
    if kernel_cls is not None and isinstance(kernel_cls.__dict__.get(name), classmethod):
        return [(kernel_cls, name, True)], None
    for module, label in ((codegen_triton, "codegen_triton"), (select_algorithm, "select_algorithm")):
        try:
            getattr(module, name)
        except Exception:  # any failing lookup counts as absent
            return [], label
    return [(codegen_triton, name, False), (select_algorithm, name, False)], None


# ---------------------------------------------------------------------------
# Inductor's matmul helpers and IR utilities used by the GEMM lowerings:
# `kernel.mm_common.mm_grid` became a `SymbolicGridFn`; `ir_node_to_tensor`'s
# `guard_shape=True` became `replace_symbols_with_hints=False`;
# `sizevars.evaluate_static_shapes` became `guard_int_seq`.
# ---------------------------------------------------------------------------
def mm_grid():
    from torch._inductor.kernel.mm_common import mm_grid as grid

    return grid


def mm_args(mat1, mat2, *others, layout=None, out_dtype=None):
    from torch._inductor.kernel.mm_common import mm_args as args

    return args(mat1, mat2, *others, layout=layout, out_dtype=out_dtype)


def ir_node_to_tensor(node, guard_shape: bool = True):
    """A (fake) tensor with the IR node's sizes, strides, dtype and device.
    ``guard_shape`` keeps symbolic sizes (guards may be installed); otherwise they
    are replaced by their hints.  Inductor renamed the switch to the inverse
    ``replace_symbols_with_hints``."""
    import inspect

    from torch._inductor import ir

    params = inspect.signature(ir.ir_node_to_tensor).parameters
    if "replace_symbols_with_hints" in params:
        return ir.ir_node_to_tensor(node, replace_symbols_with_hints=not guard_shape)
    return ir.ir_node_to_tensor(node, guard_shape=guard_shape)


def autotune_select_algorithm(name, choices, input_nodes, layout, **kwargs):
    """The IR node Inductor's selection picks (recent releases return it with the
    chosen caller, as a pair)."""
    from torch._inductor import select_algorithm

    result = select_algorithm.autotune_select_algorithm(name, choices, input_nodes, layout, **kwargs)
    return result[0] if isinstance(result, tuple) else result


def evaluate_static_shapes(sizes):
    from torch._inductor.virtualized import V

    sizevars = V.graph.sizevars
    evaluate = getattr(sizevars, "guard_int_seq", None) or sizevars.evaluate_static_shapes
    return evaluate(sizes)


# ---------------------------------------------------------------------------
# `TritonOverrides` methods now look their operands up in the current kernel's
# CSE table (older releases were plain text functions).  Outside a kernel they
# see an empty table.
# ---------------------------------------------------------------------------
def triton_override_text(name: str, *operands) -> str:
    """The text ``TritonOverrides.<name>`` writes for ``operands`` outside any kernel."""
    from types import SimpleNamespace

    from torch._inductor.codegen.triton import TritonOverrides
    from torch._inductor.virtualized import V

    no_kernel = SimpleNamespace(cse=SimpleNamespace(varname_map={}))
    with V.set_kernel_handler(no_kernel):
        return str(getattr(TritonOverrides, name)(*operands))


def permute_view(node, dims):
    """``ir.PermuteView`` of ``node``, constructed directly (the class became a
    dataclass with keyword fields)."""
    from torch._inductor import ir

    try:
        return ir.PermuteView(data=node, dims=list(dims))
    except TypeError:
        return ir.PermuteView(node, list(dims))


def template_store_output_args(val_shape) -> str:
    """Extra arguments of a Triton template's ``store_output`` call: recent
    releases need the shape of the stored block (``val_shape``), older ones do not
    take it.  ``val_shape`` is a tuple of template names, e.g. ("BLOCK_M", "BLOCK_N")."""
    import inspect

    from torch._inductor.select_algorithm import TritonTemplateKernel

    if "val_shape" in inspect.signature(TritonTemplateKernel.store_output).parameters:
        return f", val_shape={tuple(val_shape)!r}"
    return ""


# ---------------------------------------------------------------------------
# Inductor's kernel-side overrides (subclasses of `TritonOverrides`) copy some
# operations into their own class once, when the process creates its first
# kernel (`_setup_libdevice_routing`: float64 operands go to the device
# library), from whatever `TritonOverrides` holds at that moment; the copies then
# shadow the base class.  A patch of an operation must find the copies made
# already, and reach them as well.
# ---------------------------------------------------------------------------
def _triton_override_subclasses():
    from torch._inductor.codegen.triton import TritonOverrides

    found, pending = [], list(TritonOverrides.__subclasses__())
    while pending:
        cls = pending.pop(0)
        found.append(cls)
        pending.extend(cls.__subclasses__())
    return found


def settle_triton_override_copies() -> None:
    """Has Inductor make its one-time copies now, as it would at its first kernel,
    so that a patch entered before that kernel is not copied for good."""
    import torch._inductor.lowering  # noqa: F401 - registers the operations that are copied

    for cls in _triton_override_subclasses():
        setup = getattr(cls, "_setup_libdevice_routing", None)
        if setup is not None:
            setup()


def triton_override_shadows(method_name: str):
    """Subclasses of ``TritonOverrides`` that hold their own ``method_name``."""
    return [cls for cls in _triton_override_subclasses() if method_name in vars(cls)]


# ---------------------------------------------------------------------------
# Triton template grids and Inductor's exp2 text.
# ---------------------------------------------------------------------------
def symbolic_grid_fn(fn):
    """A Triton template grid function in the form Inductor expects: recent
    releases wrap it in ``SymbolicGridFn`` (which supplies ``cdiv``, ``min`` and
    ``max`` for integer and symbolic sizes); older ones take the function itself."""
    try:
        from torch._inductor.select_algorithm import SymbolicGridFn
    except ImportError:
        return fn
    return SymbolicGridFn(fn)


def triton_exp2_text(operand: str, interpreter=None) -> str:
    """Inductor's Triton code text for 2 raised to ``operand``.  Triton's interpreter
    cannot run the device-library call Inductor emits, so for the interpreter
    (``interpreter``; None: when TRITON_INTERPRET=1 is in force) the text uses
    ``tl.exp2``, which it can."""
    if triton_interpreter_on() if interpreter is None else interpreter:
        return f"tl.exp2({operand})"
    from torch._inductor.codegen.triton import TritonOverrides

    return str(TritonOverrides.exp2(operand))


# ---------------------------------------------------------------------------
# Who watches operator calls.  An eager call that no tracer, compiler, mode or
# transform records may skip the dispatcher; these flags live in torch._C
# (`torch.jit.is_tracing` and `torch.compiler.is_compiling` are the public
# forms of two of them).
# ---------------------------------------------------------------------------
def operator_calls_watched() -> bool:
    """Whether something records or transforms operator calls now: TorchDynamo
    tracing, TorchScript's tracer, a dispatch or torch-function mode (fake
    tensors, functionalization, ``make_fx``, ``torch.device(...)`` blocks) or a
    functorch transform (vmap, grad)."""
    C = _torch._C
    return (
        _torch.compiler.is_compiling()
        or C._is_tracing()
        or C._len_torch_dispatch_stack() > 0
        or C._is_torch_function_mode_enabled()
        or C._are_functorch_transforms_active()
    )


def dispatch_modes_active() -> bool:
    """Whether a dispatch mode (fake tensors, functionalization, a tracer) sees
    the operator calls made now."""
    return _torch._C._len_torch_dispatch_stack() > 0


# The kernels of a Triton operator, which torch's compile caches read into their
# keys (`torch._library.triton.triton_ops_to_kernels`; `triton_op` fills it from
# the `wrap_triton(...)` calls it finds in the operator's own source only).
def record_triton_op_kernels(qualname: str, kernels) -> None:
    from torch._library import triton as _library_triton

    table = getattr(_library_triton, "triton_ops_to_kernels", None)
    if table is not None:
        table[qualname] = list(kernels)


# A launch through `wrap_triton` is a call of a higher-order operator
# (`triton_kernel_wrapper_mutation`, or `..._functional` once functionalized)
# naming its kernel by an index into a per-process side table
# (`torch._higher_order_ops.triton_kernel_wrap.kernel_side_table`), which
# TorchDynamo's reset empties: the same index may name another kernel later.
_TRITON_KERNEL_WRAPPERS = ("triton_kernel_wrapper_mutation", "triton_kernel_wrapper_functional")


def launches_triton_kernel(node) -> bool:
    """Whether FX call node ``node`` launches a Triton kernel through ``wrap_triton``."""
    target = node.target
    return isinstance(target, _torch._ops.HigherOrderOperator) and target.name() in _TRITON_KERNEL_WRAPPERS


def wrapped_triton_kernel(node):
    """The Python function of the Triton kernel that ``node`` launches (see
    ``launches_triton_kernel``), or None when the table no longer holds its
    index."""
    from types import FunctionType

    from torch._higher_order_ops.triton_kernel_wrap import kernel_side_table

    try:
        kernel = kernel_side_table.get_kernel(node.kwargs["kernel_idx"])
    except (KeyError, AssertionError):
        return None
    # An autotuner or heuristics wraps the JIT function, which wraps the function.
    while not isinstance(kernel, FunctionType) and hasattr(kernel, "fn"):
        kernel = kernel.fn
    return kernel if isinstance(kernel, FunctionType) else None


# ---------------------------------------------------------------------------
# The Python dispatcher: while it is on, the kernels and decompositions registered
# in Python (those that handle symbolic sizes) take part in dispatch.  Inductor's
# own compile runs under it from capture to generated code.
# ---------------------------------------------------------------------------
def python_dispatcher():
    """A context manager that turns the Python dispatcher on for its block."""
    from torch._dispatch.python import enable_python_dispatcher

    return enable_python_dispatcher()


# ---------------------------------------------------------------------------
# Inductor lowers random ops (`aten.rand`, `randn`, `randint`, and dropout's
# decomposition into them) only after its joint-graph passes have rewritten them
# into its own seeded random prims (`torch._inductor.fx_passes.replace_random`).
# ---------------------------------------------------------------------------
def replace_random_ops(gm, fake_mode) -> None:
    """Rewrites the random ops of ``gm`` in place, as Inductor's joint-graph passes
    do (nothing when Inductor's ``fallback_random`` is set)."""
    from torch._inductor.fx_passes.replace_random import replace_random_passes
    from torch._inductor.virtualized import V

    with V.set_fake_mode(fake_mode):
        replaced = replace_random_passes(gm)
    if replaced:
        from torch._inductor.pattern_matcher import stable_topological_sort

        stable_topological_sort(gm.graph)
        gm.graph.lint()
        gm.recompile()


# ---------------------------------------------------------------------------
# Inductor's freezing of an inference graph (`torch._inductor.freezing.freeze`),
# which its own backend runs in `compile_fx.fw_compiler_freezing` when
# `config.freezing` is set and grad mode is off.
# ---------------------------------------------------------------------------
def freeze_inference_graph(gm, example_inputs):
    """``gm`` frozen as Inductor's backend freezes an inference graph: the tensors
    it holds as attributes (the parameters TorchDynamo installs there while
    freezing is on, and constants) are folded into what they feed, and the
    freezing passes run.  Inputs stay inputs, as they do in Inductor's backend
    for parameters TorchDynamo hands over as inputs.  Returns the frozen graph and
    whether Inductor lays convolutions out for speed (for `compile_fx_inner`)."""
    from torch._inductor.compile_fx import fake_tensor_prop
    from torch._inductor.freezing import convert_conv_weights_to_channels_last, freeze
    from torch._inductor.graph import GraphLowering

    layout_opt = GraphLowering.decide_layout_opt(gm, is_inference=True)
    if layout_opt:
        fake_tensor_prop(gm, example_inputs, True)
        convert_conv_weights_to_channels_last(gm)
    # Without a tracing context the freeze keeps every input; the empty module
    # stands for TorchDynamo's graph, whose parameters it would discard when
    # `freezing_discard_parameters` is set (the frozen graph may still read them).
    with torch._guards.tracing(None):
        frozen, _ = freeze(torch.fx.GraphModule(torch.nn.Module(), torch.fx.Graph()), gm, example_inputs)
    # Every output of a frozen graph is the caller's.
    output = next(node for node in reversed(frozen.graph.nodes) if node.op == "output")
    output.meta["user_visible_output_idxs"] = [
        index for index, node in enumerate(output.args[0]) if isinstance(node, torch.fx.Node)]
    return frozen, layout_opt


def traced_value(t: torch.Tensor):
    """The TorchScript tracer's graph value of ``t`` (while a trace is recorded)."""
    return torch._C._get_value_trace(t)


# ---------------------------------------------------------------------------
# TorchDynamo's backend registry (`torch._dynamo.backends.registry`): backends
# registered at import (`_COMPILER_FNS`) and names bound to entry points
# (`_BACKENDS`), which the first lookup of the name loads and registers.  An
# installed distribution's "torch_dynamo_backends" entry point is bound so.
# ---------------------------------------------------------------------------
import importlib.abc as _importlib_abc
import importlib.metadata as _importlib_metadata
import sys as _sys

_DYNAMO_BACKENDS_GROUP = "torch_dynamo_backends"
_DYNAMO_BACKEND_REGISTRY = "torch._dynamo.backends.registry"


def name_dynamo_backend(name: str, target: str) -> None:
    """Makes ``torch.compile(..., backend=name)`` find ``target``
    ("module:function").

    The name is bound the way the registry binds an installed entry point: the
    first lookup loads and registers the function.  Registering it at import
    instead would break that lookup ("duplicate name") whenever the lookup of
    the installed entry point is what imports it.  A name the registry knows
    already keeps its binding.  Before TorchDynamo is imported (which takes
    seconds), the binding waits for the registry's import."""
    registry = _sys.modules.get(_DYNAMO_BACKEND_REGISTRY)
    if registry is not None:
        _bind_backend(registry, name, target)
    else:
        _sys.meta_path.insert(0, _AfterImport(_DYNAMO_BACKEND_REGISTRY,
                                              lambda registry: _bind_backend(registry, name, target)))


def _bind_backend(registry, name: str, target: str) -> None:
    if name not in registry._BACKENDS and name not in registry._COMPILER_FNS:
        registry._BACKENDS[name] = _importlib_metadata.EntryPoint(name=name, value=target,
                                                                  group=_DYNAMO_BACKENDS_GROUP)


class _AfterImport(_importlib_abc.MetaPathFinder):
    """Runs ``then(module)`` once the module ``fullname`` has been executed by its
    own loader; watches one import and then leaves the finder list."""

    def __init__(self, fullname: str, then):
        self.fullname, self.then = fullname, then

    def find_spec(self, fullname, path, target=None):
        if fullname != self.fullname:
            return None
        _sys.meta_path.remove(self)
        for finder in _sys.meta_path:
            find = getattr(finder, "find_spec", None)
            spec = find(fullname, path, target) if find is not None else None
            if spec is not None:
                break
        else:
            return None
        if spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = _ThenLoader(spec.loader, self.then)
        return spec


class _ThenLoader(_importlib_abc.Loader):
    def __init__(self, loader, then):
        self.loader, self.then = loader, then

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        # The module keeps its own loader (source lookups, reloads).
        module.__loader__ = module.__spec__.loader = self.loader
        self.loader.exec_module(module)
        self.then(module)


# ---------------------------------------------------------------------------
# Forward hooks.  Each module keeps its own in `_forward_pre_hooks` and
# `_forward_hooks`, keyed by the id of the hook's handle (the ids registered
# with kwargs are also keys of `_forward_pre_hooks_with_kwargs` /
# `_forward_hooks_with_kwargs`, those that run on exceptions too of
# `_forward_hooks_always_called`); the process-wide ones live in dicts of the
# same shape in `torch.nn.modules.module`.  Every handle draws its id from
# `torch.utils.hooks.RemovableHandle.next_id`, so that counter moves with every
# hook registered anywhere.
# ---------------------------------------------------------------------------
def hook_handles_made() -> int:
    """A number that changes whenever a hook is registered anywhere."""
    return torch.utils.hooks.RemovableHandle.next_id


def module_forward_hook_dicts(module_attributes: dict):
    """A module's (pre-hooks, pre-hooks with kwargs, hooks, hooks with kwargs,
    hooks always called), from its ``__dict__``; empty ones where it has none."""
    get = module_attributes.get
    return (get("_forward_pre_hooks") or {}, get("_forward_pre_hooks_with_kwargs") or {},
            get("_forward_hooks") or {}, get("_forward_hooks_with_kwargs") or {},
            get("_forward_hooks_always_called") or {})


def has_forward_hooks(module_attributes: dict) -> bool:
    """Whether a module (its ``__dict__``) has forward hooks or pre-hooks; cheaper
    than ``module_forward_hook_dicts``, for scans of every module of a tree."""
    get = module_attributes.get
    return bool(get("_forward_pre_hooks") or get("_forward_hooks"))


def global_forward_hook_dicts():
    """The process-wide forward hooks, in the shape of ``module_forward_hook_dicts``."""
    module = torch.nn.modules.module
    return (module._global_forward_pre_hooks, {}, module._global_forward_hooks,
            module._global_forward_hooks_with_kwargs, module._global_forward_hooks_always_called)


# The code of the function a module's ``__call__`` runs its hooks and forward in
# (`Module._call_impl`; `__call__` itself is `_wrapped_call_impl`, which calls it).
def module_call_code():
    return torch.nn.Module._call_impl.__code__


_infer_size = getattr(torch._C, "_infer_size", None)


def broadcast_shapes(*shapes) -> torch.Size:
    """``torch.broadcast_shapes``, the same shape or the same RuntimeError.  Eager
    calls with plain sizes go through torch's C++ size inference (about 1 us,
    where the Python function takes some 30: a fused layer calls this on every
    forward); traces and symbolic sizes take torch's own function, which they
    follow."""
    if (_infer_size is None or torch.compiler.is_compiling() or torch.jit.is_tracing()
            or any(type(size) is not int for shape in shapes for size in shape)):
        return torch.broadcast_shapes(*shapes)
    shape = torch.Size(shapes[0])
    for other in shapes[1:]:
        shape = _infer_size(shape, torch.Size(other))
    return shape
