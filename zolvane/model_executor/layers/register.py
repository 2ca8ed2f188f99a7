"""Registry of layer wrappers: which wrapper class takes the place of a layer."""
from typing import Dict

from .blockshell import ZolLayerPipeShell


class ZolLayerWrappersRegister:
    _wrappers: Dict[type, type] = {}

    @classmethod
    def register(cls, layer_class: type):
        """Class decorator: the decorated wrapper takes the place of layers of
        ``layer_class`` (and of its subclasses without a wrapper of their own)."""

        def decorator(wrapper_class: type) -> type:
            if not (isinstance(wrapper_class, type) and issubclass(wrapper_class, ZolLayerPipeShell)):
                raise TypeError(f"a layer wrapper must derive from ZolLayerPipeShell, got {wrapper_class!r}")
            cls._wrappers[layer_class] = wrapper_class
            return wrapper_class

        return decorator

    @classmethod
    def get_wrapper(cls, layer) -> type:
        """The wrapper class registered for the most specific class of ``layer``."""
        for klass in type(layer).__mro__:
            wrapper = cls._wrappers.get(klass)
            if wrapper is not None:
                return wrapper
        raise ValueError(f"no layer wrapper is registered for {type(layer).__name__}")
