"""Layer wrappers of the parallel runtime and the registry that picks them."""
from .blockshell import ZolLayerPipeShell
from .register import ZolLayerWrappersRegister
from .attention import ZolAttentionWrapper, ZolFluxAttentionWrapper  # noqa: E402 - registers the Flux wrapper
