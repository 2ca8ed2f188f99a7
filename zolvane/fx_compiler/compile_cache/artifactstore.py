"""Compiling FX graphs with reuse of earlier compilations."""
import contextlib
import warnings

import torch
from packaging import version

torch_version = version.parse(version.parse(torch.__version__).public)
torch_240_v = version.parse(version.parse("2.4.0").public)

from torch._functorch import config as functorch_config  # noqa: E402
from torch._guards import detect_fake_mode  # noqa: E402
from torch._inductor.virtualized import V  # noqa: E402
from torch._subclasses import FakeTensor  # noqa: E402

if torch_version < torch_240_v:
    from zolvane.fx_compiler.compile_cache.utils import _check_can_cache
else:
    from torch._inductor.codecache import FxGraphCache

from zolvane.fx_compiler import config as fx_config  # noqa: E402
from zolvane.fx_compiler.inductor_settings import get_inductor_config  # noqa: E402
from zolvane.utils import compat  # noqa: E402
from zolvane.utils.logging import logger  # noqa: E402
from zolvane.fx_compiler.compile_cache.compiled_graph_convert import convert_gm_to_compiled_graph  # noqa: E402
from zolvane.fx_compiler.compile_cache.compiled_graph_entry import (  # noqa: E402
    ArtifactStore,
    compiled_fx_compiled_graph_hash,
)
from zolvane.fx_compiler.compile_cache.utils import (  # noqa: E402
    get_inference_aot_config,
    get_mod_arg_pos_to_source,
    get_static_inputs,
    wrap_compiled_fn,
)


def _shape_env_decides(tensors, dynamic_shapes):
    # The first fake tensor decides whether shapes are symbolic.
    for x in tensors:
        if isinstance(x, FakeTensor):
            return x.fake_mode.shape_env is not None
    return dynamic_shapes


def load_compiled_fn(key, example_inputs):
    """The compiled code in the in-process store under ``key``, in Inductor's boxed
    calling convention, or None."""
    entry = ArtifactStore.try_load(key)
    if entry is None:
        return None
    compiled_fn, _ = entry.wrap_post_compile(example_inputs, None)
    return wrap_compiled_fn(compiled_fn)


def keep_compiled_fn(key, compiled, example_inputs):
    """Keeps Inductor's ``compiled`` code (loaded from its FX graph cache) in the
    in-process store under ``key``; returns it in the boxed calling convention."""
    ArtifactStore.save(key, convert_gm_to_compiled_graph(compiled, example_inputs, fx_graph_cache_key=key))
    return load_compiled_fn(key, example_inputs)


def get_or_build_compiled_fn(gm, example_inputs, config_patches, compile_fx_inner, key=None):
    """The compiled code of ``gm``, built with ``compile_fx_inner`` on a miss of the
    in-process store.  ``key``, when the caller has one that already covers the
    graph, its inputs and ``config_patches``, spares hashing the graph."""
    try:
        if torch_version < torch_240_v:
            _check_can_cache(gm)
        else:
            FxGraphCache._check_can_cache(gm)
    except Exception:
        warnings.warn(
            "Compiling graph without caching now because fx graph can not be cached for some unknown reason! "
            "Please file an issue for this case!"
        )
        config_patches.update({"graph_cache": False})
        with fx_config.patch(config_patches):
            return compile_fx_inner(gm, example_inputs)

    if key is None:
        key, _ = compiled_fx_compiled_graph_hash(gm, example_inputs, config_patches)
    entry = ArtifactStore.try_load(key)
    if entry is None:
        _, inductor_config_patch = get_inductor_config()
        fake_mode = detect_fake_mode(example_inputs) or torch._subclasses.FakeTensorMode(allow_non_fake_inputs=True)
        tracing_context = torch._guards.TracingContext.try_get() or torch._guards.TracingContext(fake_mode)
        if torch_version < torch_240_v:
            functorch_patch = contextlib.nullcontext()
        else:
            functorch_patch = functorch_config.patch(unlift_effect_tokens=True)
        # The key covers config_patches, so the build must run under them too.
        with fx_config.patch(config_patches), inductor_config_patch, warnings.catch_warnings(), \
                V.set_fake_mode(fake_mode), torch._guards.tracing(tracing_context), \
                compat.compiled_autograd_disable(), functorch_patch:
            compiled_gm = compile_fx_inner(gm, example_inputs)
            entry = convert_gm_to_compiled_graph(compiled_gm, example_inputs, fx_graph_cache_key=key)
            ArtifactStore.save(key, entry)
    else:
        logger.vinfo1("fx graph cache hit for key " + str(key))

    if hasattr(entry, "dynamic_shapes"):
        dynamic_shapes = entry.dynamic_shapes
        num_params_buffers = entry.num_params_buffers
    else:
        params_buffers, _ = get_static_inputs(gm)
        params_buffers = list(params_buffers)
        num_params_buffers = len(params_buffers)
        dynamic_shapes = _shape_env_decides(example_inputs, False)
        dynamic_shapes = _shape_env_decides(params_buffers, dynamic_shapes)
    aot_config = get_inference_aot_config(
        inference_compiler=None,
        dynamic_shapes=dynamic_shapes,
        num_params_buffers=num_params_buffers,
        arg_pos_to_source=get_mod_arg_pos_to_source(gm),
    )
    compiled_fn, _ = entry.wrap_post_compile(example_inputs, aot_config)
    return wrap_compiled_fn(compiled_fn)
