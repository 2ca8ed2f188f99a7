"""Process settings kept in environment variables."""
import os
from typing import Optional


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
