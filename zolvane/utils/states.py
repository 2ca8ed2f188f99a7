"""Process settings kept in environment variables."""
import os
from typing import Optional


# The one rule for every boolean environment variable of the package (the native
# modules read theirs by the same rule, in common/states.h): these words in any
# case, surrounding blanks ignored; empty or unset leaves the default; any other
# text is refused, naming the variable and its value.
_ON_WORDS = ("1", "true", "yes", "on")
_OFF_WORDS = ("0", "false", "no", "off")
_BLANKS = " \t\n\r\f\v"  # ASCII only, as the native side strips


def parse_switch(name: str, text: Optional[str], default=None):
    """The value of the boolean environment variable ``name`` whose text is
    ``text`` (None when unset): True, False, or ``default`` when unset or
    empty; ValueError for any other text."""
    word = "" if text is None else text.strip(_BLANKS).lower()
    if not word:
        return default
    if word in _ON_WORDS:
        return True
    if word in _OFF_WORDS:
        return False
    raise ValueError(f'environment variable {name} is set to "{text}", which is not a switch: 1, true, yes or on '
                     f'turn it on, 0, false, no or off turn it off (in any case), empty or unset leaves the default')


def env_switch(name: str, default=None):
    """The boolean environment variable ``name`` as it is set now (see
    ``parse_switch``)."""
    return parse_switch(name, os.environ.get(name), default)


def get_env_var(name: str) -> Optional[str]:
    """The variable's text, or None when it is unset."""
    return os.environ.get(name)


def set_env_var(name: str, value) -> None:
    """Writes one variable.  None unsets it (so writing back what ``get_env_var``
    returned restores an unset variable); a string is written as it is, so a value
    read earlier round-trips exactly; any other value is a switch: true is written
    as "1" and false as "0"."""
    if value is None:
        os.environ.pop(name, None)
    elif isinstance(value, str):
        os.environ[name] = value
    else:
        os.environ[name] = "1" if value else "0"


# ---------------------------------------------------------------------------
# PyTorch's per-thread store of Python objects (read by the native ops on the
# calling thread).  The store cannot drop a key; like torch itself, the package
# clears one by storing None, which every reader takes for "not set".
# ---------------------------------------------------------------------------
def get_obj_in_tls(key: str, default=None):
    """The calling thread's value under ``key``; ``default`` when it was never set
    or was cleared."""
    import torch

    if not torch._C._is_key_in_tls(key):
        return default
    value = torch._C._get_obj_in_tls(key)
    return default if value is None else value


def set_obj_in_tls(key: str, value) -> None:
    """Stores ``value`` under ``key`` for the calling thread."""
    import torch

    torch._C._stash_obj_in_tls(key, value)


def remove_obj_in_tls(key: str) -> None:
    """Clears ``key`` for the calling thread (readers see it as not set)."""
    import torch

    if torch._C._is_key_in_tls(key):
        torch._C._stash_obj_in_tls(key, None)


class obj_in_tls:
    """Context manager: ``key`` holds ``value`` on the calling thread for the
    block; afterwards the key holds what it held before (or is cleared again),
    also when the block raises."""

    _UNSET = object()

    def __init__(self, key: str, value):
        self.key = key
        self.value = value
        self._previous = self._UNSET

    def __enter__(self):
        self._previous = get_obj_in_tls(self.key, self._UNSET)
        set_obj_in_tls(self.key, self.value)
        return None

    def __exit__(self, *exc_info):
        if self._previous is self._UNSET:
            remove_obj_in_tls(self.key)
        else:
            set_obj_in_tls(self.key, self._previous)
        return False
