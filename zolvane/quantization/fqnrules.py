"""Predicates with which a quantization driver picks the layers to convert.

Each takes the module first and tolerates further positional arguments, so a
driver can call all of them with the same (module, fully qualified name) pair.
"""
import torch

from zolvane.utils.attributes import has_attribute as _has_attribute


def is_linear(mod, *args) -> bool:
    return isinstance(mod, torch.nn.Linear) and _has_attribute(mod, "weight")


def in_features_greater_than_16(mod, *args) -> bool:
    if not _has_attribute(mod, "in_features"):
        return False
    return mod.in_features > 16


def is_allowed_fqn(mod, cur_fqn, *args, allowed_fqns=None) -> bool:
    """True when ``cur_fqn`` is in ``allowed_fqns`` (by the collection's own
    membership test); None allows every name.  The allow-list may also come as
    the third positional argument."""
    if args:
        if allowed_fqns is not None:
            raise TypeError("is_allowed_fqn() got the allow-list both positionally and as 'allowed_fqns'")
        allowed_fqns = args[0]
    if allowed_fqns is None:
        return True
    return cur_fqn in allowed_fqns
