"""The user entry ``zolvane_compile``."""
import os

import torch

from zolvane.dynamo.backends.zolvane import zolvane
from zolvane.fx_compiler import apply_mode, apply_options
from zolvane.fx_compiler.fx_compiler import check_dynamic_option
from zolvane.utils import compat
from zolvane.utils.states import env_switch

# The default mode names one of zolvane's own compile modes; other backends get
# it only when the caller names it.
_ZOLVANE_DEFAULT_MODE = "O2"


class _DefaultMode(str):
    """The default of ``mode``: equal to "O2", but recognisably not the caller's."""


_DEFAULT_MODE = _DefaultMode(_ZOLVANE_DEFAULT_MODE)

_DYNAMIC_OPTION = "inductor.dynamic"


def _dynamic_with_option(config, argument, settled):
    """``dynamic`` for torch.compile once the options are folded into ``config``:
    torch.compile reads its own argument, never the option "inductor.dynamic".
    The option (True or False) decides over the environment's default; given
    with a ``dynamic`` argument of the other value, the call is refused."""
    option = config.get(_DYNAMIC_OPTION)
    if option is None:  # not given, or left to torch.compile
        if settled is not None:
            config[_DYNAMIC_OPTION] = settled
        return settled
    check_dynamic_option("zolvane_compile", argument, option, option_read=True)
    return option


def _check_flag(name, value, none_ok=False):
    """Refuses a switch argument that is not a bool (or None where None leaves
    it unset): torch.compile would take any truthy value, such as "no", as on."""
    if isinstance(value, bool) or (none_ok and value is None):
        return
    accepted = "True, False or None" if none_ok else "True or False"
    raise TypeError(f"zolvane_compile argument {name!r} takes {accepted}, got {value!r} ({type(value).__name__})")


def zolvane_compile(model, *, fullgraph=False, dynamic=None, mode=_DEFAULT_MODE, options=None, disable=False,
                    backend="zolvane"):
    """Compiles a model with torch.compile, by default through zolvane's backend.

    Args:
        model: the ``torch.nn.Module`` (or other callable) to compile.
        fullgraph (bool): False lets TorchDynamo split the code at graph breaks; True
            requires a single graph and makes a graph break an error.
        dynamic (bool or None): dynamic-shape compilation; None settles it from the
            option "inductor.dynamic" when given (True or False), else from the
            boolean environment variable ZOLVANE_COMPILE_DYNAMIC (unset or empty:
            None).  Given together with that option, the two must agree.
        mode (str): name of a compile mode, a named group of options that are
            commonly used together; "O2" by default.
        options (dict or None): single options, applied after the mode and
            overriding it.
        disable (bool): True turns compilation off.
        backend: name of a TorchDynamo backend, or a backend callable; "zolvane" by
            default.

    Returns:
        Callable: the compiled function (for a module, the optimized module).

    Raises:
        TypeError: ``fullgraph`` or ``disable`` that is not True or False,
            ``dynamic`` that is not True, False or None; for zolvane's backend,
            ``mode`` that is not a string or None, or an option value of the
            wrong type.
        ValueError: for zolvane's backend, an unknown mode name or option key,
            an option value out of its range, options that contradict each
            other, or ``dynamic`` and the option
            "inductor.dynamic" that disagree; ZOLVANE_COMPILE_DYNAMIC set to a
            text that is not a switch.
    """
    _check_flag("fullgraph", fullgraph)
    _check_flag("dynamic", dynamic, none_ok=True)
    _check_flag("disable", disable)
    dynamic_argument = dynamic
    if dynamic is None:
        dynamic = env_switch("ZOLVANE_COMPILE_DYNAMIC")

    if os.environ.get("CUBLASLT_WORKSPACE_SIZE") is None:
        from zolvane.utils import checks

        if checks.cuda_capability_compare("lt", 9, 0):
            os.environ["CUBLASLT_WORKSPACE_SIZE"] = "4096"
        elif checks.cuda_capability_compare("ge", 9, 0):
            os.environ["CUBLASLT_WORKSPACE_SIZE"] = "32768"

    # The backend function itself is the same backend as its registered name.
    is_zolvane = backend is zolvane or backend == "zolvane"
    if is_zolvane:
        config = {}
        if dynamic is not None:
            config[_DYNAMIC_OPTION] = dynamic
        apply_mode(config, mode, model=model)
        apply_options(config, options)
        dynamic = _dynamic_with_option(config, dynamic_argument, dynamic)
        options = config
        mode = None
    elif mode is _DEFAULT_MODE:
        # "O2" is a zolvane mode; torch.compile's own modes do not know it.
        mode = None
    if is_zolvane:
        # The lookup by name registers the function bound to "zolvane" (see the
        # package root), so that TorchDynamo treats the function it gets as
        # the registered backend it is.
        from torch._dynamo.backends.registry import lookup_backend

        lookup_backend("zolvane")
    # Compilation is lazy, so a context around torch.compile would cover nothing:
    # the recompile limit given to this compile alone keeps it from dropping this
    # model to eager (other compiled code keeps the global limit).
    return torch.compile(
        model,
        fullgraph=fullgraph,
        dynamic=dynamic,
        backend=zolvane if is_zolvane else backend,
        mode=mode,
        options=options,
        disable=disable,
        **compat.unlimited_recompiles(),
    )
