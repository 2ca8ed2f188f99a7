"""zolvane's FX compiler driver (see ``fx_compiler.fx_compiler``)."""
from .fx_compiler import apply_mode, apply_options, compile_fx, get_inductor_config

__all__ = ["apply_mode", "apply_options", "compile_fx", "get_inductor_config"]
