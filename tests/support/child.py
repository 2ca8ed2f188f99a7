"""Fresh Python processes for tests: one place that builds their environment.

A child imports the package and the test support modules from this clone (both
``support.*`` and ``tests.support.*`` names resolve), keeps the parent's
environment otherwise, and runs with or without Triton's interpreter.
"""
import os
import subprocess
import sys
from typing import Dict, Optional, Sequence

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def child_env(env: Optional[Dict[str, str]] = None, interpret: bool = True) -> Dict[str, str]:
    """The parent's environment with the clone and its tests on ``PYTHONPATH``;
    ``interpret=False`` drops the interpreter switch; ``env`` adds to (or
    overrides) the result."""
    result = dict(os.environ)
    if not interpret:
        result.pop("TRITON_INTERPRET", None)
    paths = [ROOT, os.path.join(ROOT, "tests")] + ([result["PYTHONPATH"]] if result.get("PYTHONPATH") else [])
    result["PYTHONPATH"] = os.pathsep.join(paths)
    result.update(env or {})
    return result


def run_python(
    args: Sequence[str],
    env: Optional[Dict[str, str]] = None,
    interpret: bool = True,
    timeout: float = 600,
    input: Optional[bytes] = None,
    text: bool = True,
) -> subprocess.CompletedProcess:
    """``python *args`` in a fresh process (e.g. ``["-c", script]``, ``["-O", "-c",
    script]`` or ``["-m", module]``) from the clone's root; output captured."""
    return subprocess.run(
        [sys.executable, *args],
        input=input,
        capture_output=True,
        text=text,
        env=child_env(env, interpret),
        cwd=ROOT,
        timeout=timeout,
    )
